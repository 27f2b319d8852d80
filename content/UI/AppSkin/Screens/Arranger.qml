import QtQuick 2.15
import QtQml 2.15
import VEXA 1.0
import "../Controls"

// The song arranger: a grid of bars and rows, one box per clip of the song
// (a group box around its clips). A double-click on an empty cell makes a
// clip on the current instrument there; a box dragged moves to the cell it
// is dropped on (with Ctrl held it is copied there); a box's left or right
// edge dragged trims the clip to whole bars; a click makes the clip the edit
// clip and cues it; Ctrl+D duplicates the selected clip and Delete deletes
// it. Each gesture is one undo step, made by the scene model. WAV files
// dropped on the clip area become audio clips in the cell they were dropped
// on, drawn as their waveforms; a patch dragged from the sound library
// becomes a new instrument with a clip in the cell it is dropped on; a
// dragged box shows its ghost under the mouse. A lamp on a box shows that
// its clip plays or is cued, and a line over a top-level box the beat it
// plays. A box reads its instrument's name beside the instrument's colour.
//
// The song scrolls: the wheel scrolls the rows, Shift+wheel and a sideways
// wheel the bars, the scroll bars show where the view lies and drag it;
// the bar numbers scroll with the bars. The grid covers 64 bars and 32 rows
// and reaches past the song's last clip. While a song plays, the view
// follows the play line when it would leave the view; a clip made where
// the view does not show it is scrolled into view.
Rectangle {
    id: arranger
    objectName: "arranger"
    color: Theme.well
    focus: true

    /// The song arranger's scene model (not owned); nothing is shown
    /// without one.
    property QtObject sceneModel: null
    /// Pixels per scene unit.
    property real unit: 24
    readonly property real barPixels: sceneModel ? sceneModel.barWidth * unit : 0
    readonly property real rowPixels: sceneModel ? sceneModel.rowHeight * unit : 0
    // Scene x counts beats.
    readonly property int beatsPerBar: sceneModel ? Math.max(1, Math.round(sceneModel.barWidth)) : 4
    readonly property real secondsPerBeat: {
        const bpm = States.number(States.handle("/Client/Conductor/Tempo"), 120)
        return 60 / (bpm > 0 ? bpm : 120)
    }

    readonly property QtObject selectedClip: States.handle("/Client/Arranger/SelectedClip")
    readonly property QtObject editClipProxy: States.handle("/Client/Arranger/EditClipProxy")
    readonly property string selectedId: States.text(selectedClip, "")
    /// The grid's least size, and how far it reaches past the last clip.
    readonly property int leastBars: 64
    readonly property int leastRows: 32
    readonly property int barsPastSong: 4
    readonly property int rowsPastSong: 2
    /// The scene's extent in scene units: where its clips end, right and
    /// down (read when the scene says it changed).
    property real sceneRight: 0
    property real sceneBottom: 0
    readonly property int bars: sceneModel && sceneModel.barWidth > 0
                                ? Math.max(leastBars, Math.ceil(sceneRight / sceneModel.barWidth) + barsPastSong) : leastBars
    readonly property int rows: sceneModel && sceneModel.rowHeight > 0
                                ? Math.max(leastRows, Math.ceil(sceneBottom / sceneModel.rowHeight) + rowsPastSong) : leastRows
    /// The scrolled view (the tests find the frame by name too).
    readonly property alias view: frame

    function measureScene() {
        // Measured once the song being opened stands (the model says its
        // scene changed then): not at each of its boxes.
        if (!sceneModel || sceneModel.isSessionLoading)
            return
        const r = sceneModel.realSceneRect
        sceneRight = r.width > 0 ? r.x + r.width : 0
        sceneBottom = r.height > 0 ? r.y + r.height : 0
    }
    onSceneModelChanged: measureScene()
    Connections {
        target: arranger.sceneModel
        ignoreUnknownSignals: true
        function onRealSceneRectChanged() { Qt.callLater(arranger.measureScene) }
        function onCheckSceneBBox() { Qt.callLater(arranger.measureScene) }
        function onModelChanged() { Qt.callLater(arranger.measureScene) }
        // A new clip the view does not show: scrolled to, as little as it
        // takes.
        function onScrollViewToClipPosition(clipX, clipY, clipWidth, clipHeight) {
            arranger.measureScene()
            arranger.bringIntoView(clipX * arranger.unit, clipY * arranger.unit,
                                   clipWidth * arranger.unit, clipHeight * arranger.unit)
        }
    }

    /// Scrolls the least that shows the rectangle (content pixels), its
    /// top-left corner first where it is larger than the view.
    function bringIntoView(x, y, w, h) {
        const f = frame
        let cx = f.contentX
        let cy = f.contentY
        if (x + w > cx + f.width)
            cx = x + w - f.width
        if (x < cx)
            cx = x
        if (y + h > cy + f.height)
            cy = y + h - f.height
        if (y < cy)
            cy = y
        f.contentX = Math.max(0, Math.min(Math.max(0, f.contentWidth - f.width), cx))
        f.contentY = Math.max(0, Math.min(Math.max(0, f.contentHeight - f.height), cy))
    }

    // The play line the view follows: that of the first top-level clip that
    // plays, until it stops; then that of another still playing, whether the
    // view shows its box or not (the view makes boxes only near what it
    // shows). The scene model keeps which one, told by the boxes as they
    // start or stop: the view keeps nothing per clip.
    Connections {
        target: arranger.sceneModel
        ignoreUnknownSignals: true
        function onPlayLineMoved(x) { follower.lineX = x * arranger.unit }
    }
    PlayLineFollower {
        id: follower
        flickable: frame
        playing: {
            const t = States.offering(States.handle("/Client/Arranger/ConductorIsPlaying"), "state")
            return t !== null && t.state === true
        }
    }
    readonly property QtObject bouncing: States.offering(States.handle("/Client/BounceController/IsBouncing"), "state")

    /// The clip `id` becomes the selected clip and the edit clip, and what
    /// plays it is cued; no undo step (the scene model's pickClip).
    function pick(id) {
        if (id !== "" && sceneModel)
            sceneModel.pickClip(id)
    }

    /// The patch file `path` as a new instrument with a clip in the cell at
    /// (x, y) of the clip area (pixels); false when nothing could be made.
    function dropPatch(path, x, y) {
        const xml = States.offering(States.handle("/Client/Instruments/Preview/InstrumentXml"), "string")
        if (path === "" || !xml || !sceneModel)
            return false
        // Loading the patch is a step of its own: both go into one.
        const undo = States.service ? States.service.undoManager : null
        if (undo)
            undo.beginMacro("Create Clip")
        xml.string = path
        sceneModel.createClipAt(x / unit, y / unit)
        if (undo)
            undo.endMacro()
        return true
    }

    /// The selected clip written to a WAV file the user names in a save
    /// dialog, which proposes the next free name in the session's export
    /// folder. A cancelled dialog writes nothing. With no clip chosen the
    /// request goes without a file, and the bounce controller tells the
    /// user so.
    function exportSelectedClip() {
        const id = selectedId
        if (id === "" || id === "Preview") {
            States.write("/Client/BounceController/StartBouncing", true)
            return
        }
        const target = "/Client/BounceController/OutputFileName"
        const name = States.text(States.handle("/Client/Arranger/Clips/" + id + "/Name"), "") || "Clip"
        States.write(target, "")
        States.write("/Client/BounceController/FileType", "wav")
        VEXA.openSaveFileDialog(target, "WAV files (*.wav)", VEXA.generateExportedClipName(name, "wav"))
        if (States.text(States.handle(target), "") !== "")
            States.write("/Client/BounceController/StartBouncing", true)
    }

    // The program's shortcut group: the arranger's keys edit the song only
    // in the default group, not while recording, bouncing, a session is
    // busy, a clip is dragged or a menu is open. The scene starts in it.
    property int shortcutGroup: ShortcutGroup.DefaultGroup
    readonly property bool keysEdit: shortcutGroup === ShortcutGroup.DefaultGroup
    Connections {
        target: typeof shortcutController !== "undefined" ? shortcutController : null
        function onCurrentShortcutGroupChanged(currentGroup) { arranger.shortcutGroup = currentGroup }
    }

    Keys.onPressed: {
        if (!keysEdit)
            return
        if (event.key === Qt.Key_D && (event.modifiers & Qt.ControlModifier)) {
            States.write("/Client/Arranger/DuplicateClip", true)
            event.accepted = true
        } else if (event.key === Qt.Key_Delete && selectedId !== "" && selectedId !== "Preview") {
            States.write("/Client/Arranger/DeleteClip", selectedId)
            event.accepted = true
        } else if (event.key === Qt.Key_Z && (event.modifiers & Qt.ControlModifier) && States.service) {
            const undo = States.service.undoManager
            if (undo) {
                if (event.modifiers & Qt.ShiftModifier)
                    undo.redo()
                else
                    undo.undo()
            }
            event.accepted = true
        }
    }

    // Above the ruler: what acts on the selected clip.
    Item {
        id: header
        anchors { left: parent.left; right: parent.right; top: parent.top }
        height: Theme.buttonHeight + Theme.spacing

        Button {
            objectName: "exportClip"
            anchors { right: parent.right; verticalCenter: parent.verticalCenter; rightMargin: Theme.padding }
            text: "Export clip..."
            toolTip: "Write the selected clip to a WAV file"
            enabled: !(arranger.bouncing && arranger.bouncing.state === true)
            onClicked: arranger.exportSelectedClip()
        }
    }

    // The bar numbers, scrolled across with the bars.
    Item {
        id: rulerStrip
        anchors { left: parent.left; right: frame.right; top: header.bottom }
        height: Theme.buttonHeight - 4
        clip: true

        BeatRuler {
            id: ruler
            objectName: "arrangerRuler"
            x: -frame.contentX
            width: frame.contentWidth
            height: parent.height
            barWidth: Math.max(1, arranger.barPixels)
            shownLeft: frame.contentX
            shownWidth: rulerStrip.width
            visible: arranger.barPixels > 0
        }
    }

    Flickable {
        id: frame
        objectName: "arrangerFrame"
        anchors { left: parent.left; right: rowScroll.left; top: rulerStrip.bottom; bottom: barScroll.top }
        clip: true
        contentWidth: Math.max(width, arranger.barPixels * arranger.bars)
        contentHeight: Math.max(height, arranger.rowPixels * arranger.rows)
        boundsBehavior: Flickable.StopAtBounds
        // Drags move clips, not the view: the wheel and the scroll bars
        // scroll it.
        interactive: false
        Accessible.role: Accessible.Pane
        Accessible.name: "Song: the wheel scrolls the rows, Shift and the wheel the bars"

        ScrollWheel {
            objectName: "arrangerWheel"
            width: frame.contentWidth
            height: frame.contentHeight
            flickable: frame
            stepX: Math.max(1, arranger.barPixels)
            stepY: Math.max(1, arranger.rowPixels)
        }


        // The grid: a line at every bar and every row.
        Item {
            id: grid
            objectName: "arrangerGrid"
            Accessible.role: Accessible.Table
            Accessible.name: "Song: double-click a cell to make a clip there"
            width: frame.contentWidth
            height: frame.contentHeight
            visible: arranger.barPixels > 0 && arranger.rowPixels > 0

            BeatGrid {
                objectName: "arrangerBeatGrid"
                anchors.fill: parent
                barWidth: Math.max(1, arranger.barPixels)
                beatsPerBar: arranger.beatsPerBar
                laneHeight: Math.max(1, arranger.rowPixels)
            }

            MouseArea {
                objectName: "arrangerCells"
                anchors.fill: parent
                onPressed: arranger.forceActiveFocus()
                onDoubleClicked: {
                    if (arranger.sceneModel)
                        arranger.sceneModel.createClipAt(mouse.x / arranger.unit, mouse.y / arranger.unit)
                }
            }
        }

        DeclarativeSceneView {
            id: view
            objectName: "arrangerView"
            width: frame.contentWidth
            height: frame.contentHeight
            model: arranger.sceneModel
            modelTransform: Scale { xScale: 1 / arranger.unit; yScale: 1 / arranger.unit }
            delegate: Item {
                id: box
                readonly property QtObject item: modelItem
                readonly property bool aux: item ? item.aux : true
                readonly property string kind: item ? item.type : ""
                readonly property string clipId: !aux && item ? item.clipId : ""
                readonly property bool group: kind === "MultiClip" || kind === "SongClip"
                // The group a drag resting beside a clip would make: drawn
                // only through the marker inside it.
                readonly property bool holdGroup: kind === "TmpMultiClip" || kind === "TmpSongClip"
                property bool dragging: false
                property bool moved: false
                property bool copying: false
                property point pressAt
                // Where in the box it was grabbed: the ghost keeps that
                // point under the pointer.
                property point grabAt
                property point startAt

                objectName: clipId !== "" ? "clip:" + clipId : "aux:" + kind
                Accessible.role: Accessible.Button
                Accessible.name: item && !aux ? item.name : ""
                x: item ? item.x * arranger.unit : 0
                y: item ? item.y * arranger.unit : 0
                width: item ? item.width * arranger.unit : 0
                height: item ? item.height * arranger.unit : 0
                z: group ? 0 : 1
                // Markers show only while they follow a clip; a hold's group
                // shows the marker it holds.
                visible: item !== null && (!aux || holdGroup || ((kind === "DragClip" || kind === "HintClip"
                                                                  || kind === "TrimClip") && item.mainClip !== null))

                Rectangle {
                    id: boxFace
                    anchors.fill: parent
                    anchors.margins: 1
                    radius: Theme.radius
                    color: Theme.button
                    border.width: 1
                    border.color: Theme.border
                }
                states: [
                    State {
                        name: "HOLD_GROUP"
                        when: box.holdGroup
                        PropertyChanges { target: boxFace; visible: false }
                    },
                    State {
                        name: "MARKER"
                        when: box.aux
                        PropertyChanges { target: boxFace; color: "transparent"; border.width: 2; border.color: Theme.dropMarker }
                    },
                    State {
                        name: "GROUP"
                        when: box.group
                        PropertyChanges { target: boxFace; color: Theme.panelRaised; border.width: 2; opacity: 0.6 }
                    },
                    State {
                        name: "SELECTED"
                        when: box.clipId === arranger.selectedId
                        PropertyChanges { target: boxFace; color: Theme.accent }
                        PropertyChanges { target: clipName; color: Theme.textOnLit }
                    }
                ]
                // A clip placed where it may not stay.
                Rectangle {
                    anchors.fill: boxFace
                    radius: Theme.radius
                    color: "transparent"
                    border.width: 2
                    border.color: Theme.record
                    visible: box.item !== null && box.item.invalidPosition === true
                }
                // What plays. The lamp: green while the clip plays, yellow
                // while it is cued; blinking while it waits (for Play, or for
                // the bar line where it starts or stops). The play line over a
                // top-level clip that plays, at the beat it plays.
                readonly property string statePath: "/Client/Arranger/Clips/" + clipId + "/"
                readonly property int playStatus: !aux && item ? item.playStatus : 0
                // Play, or Stop pending (it plays to its bar line); a clip in
                // a group plays whenever its group does ("IsPlaying"), though
                // its own status stays Stop.
                readonly property bool playing: playStatus === 5 || playStatus === 2
                                                || (!aux && item !== null && item.isPlaying === true)
                readonly property QtObject cueState: clipId !== "" ? States.offering(States.handle(statePath + "PlayCued"), "state") : null
                // Cued, or in the song waiting for its bar line.
                readonly property bool cued: (cueState !== null && cueState.state === true) || playStatus === 3 || playStatus === 4
                readonly property QtObject pendingState: clipId !== "" ? States.offering(States.handle(statePath + "Preview"), "flashing") : null
                readonly property bool waiting: pendingState !== null && pendingState.flashing === true

                Rectangle {
                    id: lamp
                    objectName: "playLamp:" + box.clipId
                    property bool blinkOn: true
                    visible: !box.aux && (box.playing || box.cued)
                    // At the right end, clear of the name and the edge.
                    x: box.width - width - 8
                    y: 4
                    z: 10
                    width: 14
                    height: 14
                    radius: 7
                    color: Theme.well
                    opacity: box.waiting && !blinkOn ? 0 : 1
                    Rectangle {
                        objectName: "playLampLight:" + box.clipId
                        anchors.centerIn: parent
                        width: 8
                        height: 8
                        radius: 4
                        color: box.playing ? Theme.accent : Theme.cue
                    }
                    Timer {
                        interval: 400
                        repeat: true
                        running: box.waiting && lamp.visible
                        onTriggered: lamp.blinkOn = !lamp.blinkOn
                        onRunningChanged: lamp.blinkOn = true
                    }
                }
                Rectangle {
                    readonly property real beat: !box.aux && box.item ? box.item.playPosition : -1
                    objectName: "playLine:" + box.clipId
                    visible: box.playing && beat >= 0 && box.parent === view
                    x: beat * arranger.unit - width / 2
                    z: 10
                    width: 2
                    height: box.height
                    color: Theme.playhead
                }

                Loader {
                    anchors.fill: parent
                    anchors.margins: 2
                    active: !box.aux && box.kind === "AudioClip"
                    sourceComponent: AudioClipWave {
                        readonly property string statePath: "/Client/Arranger/Clips/" + box.clipId + "/"
                        readonly property real playEnd: States.number(States.handle(statePath + "PlayEndBeat"), -1)
                        objectName: "arrangerWave"
                        audioId: box.item ? box.item.sourceId : ""
                        // A negative end plays the file to its end.
                        playStartBeat: States.number(States.handle(statePath + "PlayStartBeat"), 0)
                        playEndBeat: playEnd >= 0 ? playEnd : 100000
                        startFrame: playStartBeat * secondsPerBeat * sampleRate
                        framesPerPixel: sampleRate * arranger.secondsPerBeat / arranger.unit
                        secondsPerBeat: arranger.secondsPerBeat
                        beatsPerBar: arranger.beatsPerBar
                    }
                }
                // Whose clip it is: the instrument's colour and name (an
                // audio clip without an instrument reads its own name).
                readonly property string instrumentId: !box.aux && !box.group && box.clipId !== ""
                                                       ? States.text(States.handle(statePath + "InstrumentId"), "") : ""
                readonly property string instrumentName: States.text(States.instrument(instrumentId, "DisplayName"), "")
                // The box's left edge in the view's content (a box in a
                // group lies in its group's box).
                readonly property real contentLeft: (parent && parent.contentLeft !== undefined ? parent.contentLeft : 0) + x
                Item {
                    id: caption
                    visible: !box.aux && !box.group
                    // At the box's left edge, or at the view's while the
                    // view is scrolled past it: a long clip keeps its name
                    // in sight.
                    x: Math.max(0, Math.min(frame.contentX - box.contentLeft,
                                            box.width - clipName.implicitWidth - 3 * Theme.spacing - clipColour.width))
                    width: box.width - x
                    height: box.height

                    Swatch {
                        id: clipColour
                        objectName: "clipColour:" + box.clipId
                        anchors { left: parent.left; top: parent.top; bottom: parent.bottom; margins: 3 }
                        colourName: States.text(States.instrument(box.instrumentId, "Color"), "")
                    }
                    Label {
                        id: clipName
                        objectName: "clipName:" + box.clipId
                        anchors { left: clipColour.right; verticalCenter: parent.verticalCenter; leftMargin: Theme.spacing }
                        text: box.instrumentName !== "" ? box.instrumentName : (box.item && !box.aux ? box.item.name : "")
                        font.pixelSize: Theme.clipFontSize
                        elide: Text.ElideRight
                        // Short of the lamp while it shows.
                        width: Math.max(0, (lamp.visible ? lamp.x - caption.x : caption.width) - x - Theme.spacing)
                    }
                }

                MouseArea {
                    id: body
                    objectName: "body"
                    anchors.fill: parent
                    anchors.leftMargin: 6
                    anchors.rightMargin: 6
                    enabled: !box.aux
                    onPressed: {
                        arranger.forceActiveFocus()
                        box.pressAt = mapToItem(view, mouse.x, mouse.y)
                        box.grabAt = mapToItem(box, mouse.x, mouse.y)
                        box.startAt = Qt.point(box.item.x, box.item.y)
                        box.moved = false
                        // Ctrl held at the press copies the box.
                        box.copying = (mouse.modifiers & Qt.ControlModifier) !== 0
                    }
                    onClicked: {
                        if (!box.moved)
                            arranger.pick(box.clipId)
                    }
                    onPositionChanged: {
                        const p = mapToItem(view, mouse.x, mouse.y)
                        const dx = p.x - box.pressAt.x
                        const dy = p.y - box.pressAt.y
                        if (!box.dragging) {
                            if (Math.abs(dx) < 6 && Math.abs(dy) < 6)
                                return
                            box.dragging = true
                            box.moved = true
                            arranger.sceneModel.copyMode = box.copying
                            box.item.startDrag()
                            ghost.sourceItem = box
                        }
                        // The view's coordinates are the content's: a box
                        // in a group has its own.
                        ghost.x = p.x - box.grabAt.x
                        ghost.y = p.y - box.grabAt.y
                        // Whole bars and rows from where the box was.
                        const bar = arranger.sceneModel.barWidth
                        const row = arranger.sceneModel.rowHeight
                        const tx = box.startAt.x + Math.round(dx / arranger.barPixels) * bar
                        const ty = box.startAt.y + Math.round(dy / arranger.rowPixels) * row
                        arranger.sceneModel.onDrag(tx, ty)
                        arranger.sceneModel.onDragAndHold(tx, ty)
                    }
                    onReleased: {
                        ghost.sourceItem = null
                        if (!box.dragging)
                            return
                        box.dragging = false
                        box.item.drop()
                        arranger.sceneModel.copyMode = false
                    }
                    onCanceled: {
                        ghost.sourceItem = null
                        if (box.dragging)
                            arranger.sceneModel.cancelDrag()
                        box.dragging = false
                    }
                }

                // The edges: dragged, they trim the clip's looped length (a
                // group is as long as its clips).
                Repeater {
                    model: box.aux || box.group ? [] : [false, true]
                    MouseArea {
                        readonly property bool rightEdge: modelData
                        property real grabX: 0
                        property real startWidth: 0
                        property bool trimming: false
                        objectName: rightEdge ? "rightEdge" : "leftEdge"
                        x: rightEdge ? box.width - 6 : 0
                        width: 6
                        height: box.height
                        cursorShape: Qt.SizeHorCursor
                        onPressed: {
                            grabX = mapToItem(view, mouse.x, mouse.y).x
                            startWidth = box.item.width
                            trimming = arranger.sceneModel.startChangingClipLL(box.clipId, "TrimClip", rightEdge) !== null
                        }
                        onPositionChanged: {
                            if (!trimming)
                                return
                            const dx = (mapToItem(view, mouse.x, mouse.y).x - grabX) / arranger.unit
                            arranger.sceneModel.changeClipLL(Math.max(0.1, startWidth + (rightEdge ? dx : -dx)))
                        }
                        onReleased: {
                            if (trimming)
                                arranger.sceneModel.finishChangeingClipLL()
                            trimming = false
                        }
                        onCanceled: {
                            if (trimming)
                                arranger.sceneModel.finishChangeingClipLL()
                            trimming = false
                        }
                    }
                }

                Component.onDestruction: {
                    if (box.dragging && arranger.sceneModel)
                        arranger.sceneModel.cancelDrag()
                }
            }
        }

        AudioFileDrop {
            objectName: "arrangerAudioDrop"
            width: frame.contentWidth
            height: frame.contentHeight
            sceneModel: arranger.sceneModel
            unit: arranger.unit
        }

        // A patch of the sound library dragged here (the program's own
        // drag, "Varnel/text" holding the patch file's path): a new
        // instrument from it and a clip that plays it, in the cell it was
        // dropped on, one undo step. As with the instrument list's empty
        // row, the patch is loaded as the instrument being tried out, which
        // the arranger's new clip makes into an instrument of its own.
        DropArea {
            id: patchDrop
            objectName: "arrangerPatchDrop"
            width: frame.contentWidth
            height: frame.contentHeight
            keys: ["Varnel/text"]

            onDropped: {
                if (arranger.dropPatch(drop.getDataAsString("Varnel/text"), drop.x, drop.y))
                    drop.acceptProposedAction()
            }

            // The cell the patch would land in.
            Rectangle {
                objectName: "arrangerDropCell"
                visible: patchDrop.containsDrag && arranger.barPixels > 0 && arranger.rowPixels > 0
                x: visible ? Math.floor(patchDrop.drag.x / arranger.barPixels) * arranger.barPixels : 0
                y: visible ? Math.floor(patchDrop.drag.y / arranger.rowPixels) * arranger.rowPixels : 0
                width: arranger.barPixels
                height: arranger.rowPixels
                radius: Theme.radius
                color: "transparent"
                border.width: 2
                border.color: Theme.dropMarker
            }
        }

        ClipGhost {
            id: ghost
            objectName: "arrangerClipGhost"
            sourceItem: null
            z: 2
        }
    }

    ScrollBar {
        id: rowScroll
        objectName: "arrangerRowScroll"
        flickable: frame
        anchors { right: parent.right; top: rulerStrip.bottom; bottom: barScroll.top }
        // Its room stays while it hides: the grid does not jump.
        width: Theme.scrollBarWidth
    }
    ScrollBar {
        id: barScroll
        objectName: "arrangerBarScroll"
        horizontal: true
        flickable: frame
        anchors { left: parent.left; right: rowScroll.left; bottom: parent.bottom }
        height: Theme.scrollBarWidth
    }
}
