import QtQuick 2.15
import VEXA 1.0
import "../Controls"

// The piano roll: the notes of the edit clip on a grid of beats across and
// pitches up, the key names down the left, the tools above.
//
// - Pointer: a click selects a note (Shift toggles it), a drag moves the
//   selection on the snap grid (with Ctrl it leaves copies behind), a drag
//   at a note's right edge changes the lengths, a drag on the empty grid
//   draws a rubber band.
// - Pencil: a press on the empty grid draws a note one grid step long, a
//   drag makes it longer; on a note it acts as the pointer.
// - Velocity: a vertical drag on a note changes the selected notes'
//   velocities (up is louder).
// Delete removes the selected notes. Notes are heard through
// "pianoRollMidiSender" as they are drawn or grabbed.
//
// The tool is "/Client/GUI/PianoRollToolMode" (1 pointer, 2 pencil, 4
// velocity), shared with the Edit menu, whose Select All and Triplet Grid
// entries act here too. Align to Grid sets the clip's "Quantize".
//
// The grid: a line on every beat, a stronger one on every bar of the
// song's signature. The clip as it plays: the beats before its start and
// after its end shaded, a line where its content ends and repeats and one
// where it stops, the notes of each repeat drawn again (darker, not
// editable), and while it plays a line at the beat it plays. The view
// scrolls as the arranger's does (the wheel up and down, Shift+wheel and a
// sideways wheel across, the scroll bars), opens on the clip's notes (the
// middle of their pitches; C4 for an empty clip) and follows the play line.
Item {
    id: roll
    objectName: "pianoRoll"

    readonly property int pointerTool: 1
    readonly property int pencilTool: 2
    readonly property int velocityTool: 4

    /// Pixels per beat and per pitch row.
    property real beatWidth: 64
    property real rowHeight: 12
    /// Beats the grid shows at least.
    property int beats: 32
    readonly property alias model: noteModel
    readonly property alias canvas: canvas
    readonly property alias view: frame

    /// The clip in beats of its notes: a bar, where its content starts,
    /// repeats and where the clip stops (its content's end when it has no
    /// played length).
    readonly property real barBeats: noteModel.barLength > 0 ? noteModel.barLength : 4
    readonly property real clipStart: noteModel.contentStart
    readonly property real loopBeats: noteModel.loopLength
    readonly property real clipEnd: clipStart + (noteModel.playedLength > 0 ? noteModel.playedLength : loopBeats)
    /// The beats the grid shows: whole bars to a bar past the clip and its
    /// notes, and `beats` at least.
    readonly property real extentBeats: Math.max(beats, (Math.ceil(Math.max(clipEnd, noteModel.notesEnd) / barBeats) + 1) * barBeats)
    /// The part of the canvas that has its grid lines: the view and four
    /// of its widths either side. A clip of thousands of bars gets no item
    /// for each of its beats.
    readonly property real linesFrom: Math.max(0, frame.contentX - 4 * frame.width)
    readonly property real linesTo: Math.min(canvas.width, frame.contentX + 5 * frame.width)
    /// The beat the clip plays, below 0 while it does not.
    readonly property real playBeat: clipId !== "" ? States.number(States.handle("/Client/Arranger/Clips/" + clipId + "/PlayPosition"), -1) : -1

    readonly property QtObject toolHandle: States.handle("/Client/GUI/PianoRollToolMode")
    readonly property int tool: States.offering(toolHandle, "value") ? toolHandle.translator.value : pointerTool
    readonly property string clipId: States.text(States.handle("/Client/Arranger/EditClip"), "")
    readonly property QtObject tripletHandle: clipId !== "" ? States.handle("/Client/Arranger/Clips/" + clipId + "/TripletMode") : null
    readonly property bool triplets: States.offering(tripletHandle, "value") ? tripletHandle.translator.value !== 0 : false
    readonly property QtObject quantLengthHandle: clipId !== "" ? States.handle("/Client/Arranger/Clips/" + clipId + "/QuantLength") : null
    readonly property QtObject sender: typeof pianoRollMidiSender !== "undefined" ? pianoRollMidiSender : null

    /// The cursor over the grid names the tool: the service object's
    /// pictures for the pencil and the velocity, the plain arrow for the
    /// pointer. It goes on the grid's mouse area, the topmost item there: a
    /// mouse area wears a cursor of its own (the arrow) over whatever it
    /// covers.
    readonly property string toolCursor: tool === pencilTool ? "PencilActiveTool"
                                       : tool === velocityTool ? "VelocityActiveTool" : "ArrowCursor"
    function showToolCursor() {
        if (typeof VEXA !== "undefined" && VEXA)
            VEXA.setItemCursor(mouse, toolCursor)
    }
    onToolCursorChanged: showToolCursor()
    Component.onCompleted: {
        showToolCursor()
        Qt.callLater(showPending)
    }

    function setTool(mode) {
        if (States.offering(toolHandle, "value"))
            toolHandle.translator.value = mode
    }
    function setTriplets(on) {
        if (States.offering(tripletHandle, "value"))
            tripletHandle.translator.value = on ? 1 : 0
    }
    function alignToGrid() {
        const h = clipId !== "" ? States.handle("/Client/Arranger/Clips/" + clipId + "/Quantize") : null
        const t = States.offering(h, "state")
        if (t)
            t.state = true
    }
    /// Where (beat, pitch) lies on the canvas: the left end of its row.
    function pointOf(beat, pitch) {
        return Qt.point(beat * beatWidth, (127 - pitch) * rowHeight)
    }
    /// The view on the clip: its notes' middle pitch in the middle, its
    /// start at the left.
    function showClip() {
        if (frame.height <= 0)
            return
        const middle = (127 - noteModel.middlePitch() + 0.5) * rowHeight
        frame.contentY = Math.max(0, Math.min(frame.contentHeight - frame.height, middle - frame.height / 2))
        frame.contentX = Math.max(0, Math.min(Math.max(0, frame.contentWidth - frame.width), clipStart * beatWidth))
    }
    // Until the view has its size, the clip waits to be shown.
    property bool clipShown: false
    Connections {
        target: noteModel
        function onEditClipBound() {
            roll.clipShown = false
            Qt.callLater(roll.showPending)
        }
    }
    function showPending() {
        if (!clipShown && frame.height > 0) {
            showClip()
            clipShown = true
        }
    }

    PianoRollSceneModel {
        id: noteModel
        objectName: "pianoRollModel"
        vexa: States.service
        // Sixteenths, or sixteenth triplets.
        snapLevel: roll.triplets ? 24 : 16
        quantLength: States.offering(roll.quantLengthHandle, "state") ? roll.quantLengthHandle.translator.state : false
    }

    Connections {
        target: typeof selectAllAction !== "undefined" ? selectAllAction : null
        ignoreUnknownSignals: true
        function onTriggered() { noteModel.selectAllNotes() }
    }
    Connections {
        target: typeof tripletAction !== "undefined" ? tripletAction : null
        ignoreUnknownSignals: true
        function onTriggered() { roll.setTriplets(!roll.triplets) }
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.panel
    }

    Row {
        id: tools
        objectName: "pianoRollTools"
        anchors { left: parent.left; top: parent.top; margins: Theme.padding }
        spacing: Theme.spacing

        Button { objectName: "pianoRollTool:Pointer"; text: qsTr("Pointer"); toolTip: qsTr("Select, move and resize notes"); lit: roll.tool === roll.pointerTool; onClicked: roll.setTool(roll.pointerTool) }
        Button { objectName: "pianoRollTool:Pencil"; text: qsTr("Pencil"); toolTip: qsTr("Draw notes"); lit: roll.tool === roll.pencilTool; onClicked: roll.setTool(roll.pencilTool) }
        Button { objectName: "pianoRollTool:Velocity"; text: qsTr("Velocity"); toolTip: qsTr("Drag notes up or down to change their velocity"); lit: roll.tool === roll.velocityTool; onClicked: roll.setTool(roll.velocityTool) }
        Button { objectName: "pianoRollSelectAll"; text: qsTr("Select All"); onClicked: noteModel.selectAllNotes() }
        Button { objectName: "pianoRollTriplets"; text: qsTr("Triplet Grid"); lit: roll.triplets; enabled: roll.tripletHandle !== null && roll.tripletHandle.translator !== null; onClicked: roll.setTriplets(!roll.triplets) }
        Button { objectName: "pianoRollAlign"; text: qsTr("Align to Grid"); toolTip: qsTr("Move the selected notes (all when none is selected) onto the grid"); enabled: roll.clipId !== ""; onClicked: roll.alignToGrid() }
    }

    Flickable {
        id: keysFrame
        anchors { left: parent.left; top: tools.bottom; bottom: parent.bottom; topMargin: Theme.spacing }
        width: 44
        clip: true
        interactive: false
        contentHeight: canvas.height
        contentY: frame.contentY
        anchors.bottomMargin: notesScrollAcross.height

        Column {
            Repeater {
                model: 128
                Rectangle {
                    readonly property int pitch: 127 - index
                    readonly property bool black: [1, 3, 6, 8, 10].indexOf(pitch % 12) >= 0
                    width: keysFrame.width
                    height: roll.rowHeight
                    color: black ? Theme.blackKey : Theme.whiteKey
                    border.color: Theme.border
                    border.width: pitch % 12 === 0 ? 1 : 0
                    Label {
                        anchors { right: parent.right; rightMargin: 2; verticalCenter: parent.verticalCenter }
                        visible: pitch % 12 === 0
                        text: "C" + (Math.floor(pitch / 12) - 1)
                        color: Theme.textOnLit
                        font.pixelSize: Math.max(6, roll.rowHeight - 3)
                    }
                }
            }
        }
    }

    Flickable {
        id: frame
        objectName: "pianoRollFrame"
        anchors { left: keysFrame.right; right: notesScrollDown.left; top: keysFrame.top; bottom: notesScrollAcross.top }
        clip: true
        contentWidth: canvas.width
        contentHeight: canvas.height
        boundsBehavior: Flickable.StopAtBounds
        // The notes work in the mouse's drags, not the frame's.
        interactive: false
        onHeightChanged: roll.showPending()

        Item {
            id: canvas
            objectName: "pianoRollCanvas"
            Accessible.role: Accessible.Canvas
            Accessible.name: qsTr("Notes of the edited clip")
            width: Math.max(frame.width, roll.extentBeats * roll.beatWidth)
            height: 128 * roll.rowHeight
            focus: true

            Keys.onDeletePressed: noteModel.removeSelectedNotes()

            ScrollWheel {
                objectName: "pianoRollWheel"
                anchors.fill: parent
                flickable: frame
                stepX: roll.beatWidth
                stepY: 3 * roll.rowHeight
            }

            Column {
                Repeater {
                    model: 128
                    Rectangle {
                        readonly property int pitch: 127 - index
                        width: canvas.width
                        height: roll.rowHeight
                        color: [1, 3, 6, 8, 10].indexOf(pitch % 12) >= 0 ? Theme.rollRowDark : Theme.rollRowLight
                    }
                }
            }
            Repeater {
                id: beatLines
                readonly property int first: Math.floor(roll.linesFrom / roll.beatWidth)
                model: Math.max(0, Math.ceil(roll.linesTo / roll.beatWidth) - first)
                Rectangle {
                    x: (beatLines.first + index) * roll.beatWidth
                    width: 1
                    height: canvas.height
                    color: Theme.rollBeatLine
                }
            }
            // A bar of the song's signature: three beats in three-four.
            Repeater {
                id: barLines
                readonly property real barWidth: roll.barBeats * roll.beatWidth
                readonly property int first: Math.floor(roll.linesFrom / barWidth)
                model: Math.max(0, Math.ceil(roll.linesTo / barWidth) - first)
                Rectangle {
                    objectName: "pianoRollBarLine:" + (barLines.first + index)
                    x: (barLines.first + index) * barLines.barWidth
                    width: 1
                    height: canvas.height
                    color: Theme.rollBarLine
                }
            }
            // Where the clip plays nothing.
            Rectangle {
                objectName: "pianoRollBeforeClip"
                width: Math.max(0, roll.clipStart * roll.beatWidth)
                height: canvas.height
                color: Theme.rollOutside
                visible: roll.clipId !== "" && width > 0
            }
            Rectangle {
                objectName: "pianoRollAfterClip"
                x: roll.clipEnd * roll.beatWidth
                width: Math.max(0, canvas.width - x)
                height: canvas.height
                color: Theme.rollOutside
                visible: roll.clipId !== "" && roll.clipEnd > roll.clipStart
            }
            // Where the content ends and plays again, each time (repeats
            // closer than two pixels would only fill the grid).
            Repeater {
                id: loopLines
                readonly property real loopWidth: roll.loopBeats * roll.beatWidth
                readonly property int count: roll.loopBeats > 0 ? Math.max(0, Math.ceil((roll.clipEnd - roll.clipStart) / roll.loopBeats) - 1) : 0
                readonly property int first: loopWidth >= 2 ? Math.max(0, Math.floor((roll.linesFrom - roll.clipStart * roll.beatWidth) / loopWidth)) : 0
                model: loopWidth >= 2 ? Math.max(0, Math.min(count, Math.ceil((roll.linesTo - roll.clipStart * roll.beatWidth) / loopWidth)) - first) : 0
                Rectangle {
                    objectName: "pianoRollLoop:" + (loopLines.first + index + 1)
                    x: (roll.clipStart + (loopLines.first + index + 1) * roll.loopBeats) * roll.beatWidth - width / 2
                    width: 2
                    height: canvas.height
                    color: Theme.rollLoopLine
                }
            }
            Rectangle {
                objectName: "pianoRollClipEnd"
                x: roll.clipEnd * roll.beatWidth - width / 2
                width: 2
                height: canvas.height
                color: Theme.rollClipEnd
                visible: roll.clipId !== "" && roll.clipEnd > roll.clipStart
            }
            // The notes as the repeats play them again.
            Repeater {
                model: noteModel.repeatedNotes
                Rectangle {
                    objectName: "noteRepeat:" + index
                    x: modelData.x * roll.beatWidth
                    y: (127 - modelData.y) * roll.rowHeight
                    width: Math.max(3, modelData.width * roll.beatWidth)
                    height: roll.rowHeight
                    radius: 2
                    color: Theme.noteRepeat
                    border.color: Theme.noteBorder
                    border.width: 1
                }
            }

            DeclarativeSceneView {
                id: notes
                objectName: "pianoRollNotes"
                anchors.fill: parent
                model: noteModel
                // View to model: beats across, pitches up.
                modelTransform: Matrix4x4 {
                    matrix: Qt.matrix4x4(1 / roll.beatWidth, 0, 0, 0, 0, -1 / roll.rowHeight, 0, 128, 0, 0, 1, 0, 0, 0, 0, 1)
                }
                delegate: Rectangle {
                    objectName: modelItem ? "note:" + modelItem.noteId : ""
                    x: modelItem ? modelItem.x * roll.beatWidth : 0
                    y: modelItem ? (127 - modelItem.y) * roll.rowHeight : 0
                    width: modelItem ? Math.max(3, modelItem.noteLength * roll.beatWidth) : 0
                    height: roll.rowHeight
                    radius: 2
                    color: modelItem && modelItem.selected ? Theme.noteSelected : Theme.note
                    opacity: modelItem ? 0.45 + 0.55 * modelItem.velocity / 127 : 1
                    border.color: Theme.noteBorder
                    border.width: 1
                }
            }

            Rectangle {
                id: playLine
                objectName: "pianoRollPlayLine"
                x: (roll.clipStart + roll.playBeat) * roll.beatWidth - width / 2
                z: 2
                width: 2
                height: canvas.height
                color: Theme.playhead
                visible: roll.playBeat >= 0
                onXChanged: {
                    if (visible)
                        follower.lineX = x
                }
            }
            PlayLineFollower {
                id: follower
                flickable: frame
                playing: {
                    const t = States.offering(States.handle("/Client/Arranger/ConductorIsPlaying"), "state")
                    return t !== null && t.state === true
                }
            }

            Rectangle {
                id: band
                objectName: "pianoRollBand"
                visible: false
                color: Theme.rubberBand
                border.color: Theme.note
            }

            MouseArea {
                id: mouse
                anchors.fill: parent
                acceptedButtons: Qt.LeftButton

                property string gesture: ""
                property real startBeat: 0
                property int startPitch: 0
                property real startRow: 0
                property real lastY: 0
                property int heard: -1

                function beatAt(x) { return x / roll.beatWidth }
                function pitchAt(y) { return Math.max(0, Math.min(127, 127 - Math.floor(y / roll.rowHeight))) }
                /// The model's y of a canvas y (a pitch row's top is its pitch + 1).
                function rowAt(y) { return 128 - y / roll.rowHeight }
                function snapped(beats) { return Math.round(beats / noteModel.grid) * noteModel.grid }
                function hear(pitch) {
                    silence()
                    if (roll.sender) {
                        roll.sender.noteOn(pitch, 100)
                        heard = pitch
                    }
                }
                function silence() {
                    if (roll.sender && heard >= 0)
                        roll.sender.noteOff(heard)
                    heard = -1
                }

                onPressed: function(event) {
                    canvas.forceActiveFocus()
                    const beat = beatAt(event.x)
                    const pitch = pitchAt(event.y)
                    const id = noteModel.noteAt(beat, pitch)
                    startBeat = beat
                    startPitch = pitch
                    if (roll.tool === roll.pencilTool && id < 0) {
                        startBeat = Math.floor(beat / noteModel.grid) * noteModel.grid
                        noteModel.startCreatingNote(pitch, startBeat, noteModel.grid)
                        gesture = "draw"
                        hear(pitch)
                        return
                    }
                    if (id >= 0) {
                        noteModel.selectNote(id, event.modifiers)
                        if (!noteModel.isNoteSelected(id)) {
                            gesture = ""
                            return
                        }
                        if (roll.tool === roll.velocityTool) {
                            lastY = event.y
                            gesture = "velocity"
                            return
                        }
                        hear(pitch)
                        if ((noteModel.noteEnd(id) - beat) * roll.beatWidth < 6) {
                            noteModel.startSelectedNotesLengthChange(beat)
                            gesture = "length"
                        } else {
                            noteModel.startMovingSelected(beat, pitch)
                            if (event.modifiers & Qt.ControlModifier)
                                noteModel.copyWhileMoving()
                            gesture = "move"
                        }
                        return
                    }
                    if (!(event.modifiers & Qt.ShiftModifier))
                        noteModel.clearSelection()
                    noteModel.startSelectNotesInRect()
                    startRow = rowAt(event.y)
                    band.x = event.x
                    band.y = event.y
                    band.width = 0
                    band.height = 0
                    band.visible = true
                    gesture = "band"
                }
                onPositionChanged: function(event) {
                    const beat = beatAt(event.x)
                    if (gesture === "draw") {
                        noteModel.setCreatingNoteLength(Math.max(noteModel.grid, Math.ceil((beat - startBeat) / noteModel.grid) * noteModel.grid))
                    } else if (gesture === "move") {
                        const pitch = pitchAt(event.y)
                        noteModel.moveSelected(startBeat + snapped(beat - startBeat), pitch, 0, 0)
                        if (pitch !== heard && heard >= 0)
                            hear(pitch)
                    } else if (gesture === "length") {
                        noteModel.changeSelectedNotesLength(startBeat + snapped(beat - startBeat), 0)
                    } else if (gesture === "band") {
                        band.x = Math.min(event.x, startBeat * roll.beatWidth)
                        band.width = Math.abs(event.x - startBeat * roll.beatWidth)
                        const top = (128 - startRow) * roll.rowHeight
                        band.y = Math.min(event.y, top)
                        band.height = Math.abs(event.y - top)
                        noteModel.selectNotesInRect(Qt.point(startBeat, startRow), Qt.point(beat, rowAt(event.y)), event.modifiers)
                    } else if (gesture === "velocity") {
                        const delta = Math.round((lastY - event.y) / 2)
                        if (delta !== 0) {
                            noteModel.adjustVelocityOfSelectedNotes(delta)
                            lastY -= delta * 2
                        }
                    }
                }
                onReleased: finish()
                onCanceled: finish()

                function finish() {
                    if (gesture === "draw")
                        noteModel.finishCreatingNote()
                    else if (gesture === "move" || gesture === "length")
                        noteModel.finishMovingSelected()
                    else if (gesture === "band")
                        noteModel.finishSelectingNotesInRect()
                    else if (gesture === "velocity")
                        noteModel.setVelocitySelectedFinished()
                    band.visible = false
                    gesture = ""
                    silence()
                }
            }
        }
    }

    ScrollBar {
        id: notesScrollDown
        objectName: "pianoRollScrollDown"
        flickable: frame
        anchors { right: parent.right; top: keysFrame.top; bottom: notesScrollAcross.top }
        width: Theme.scrollBarWidth
    }
    ScrollBar {
        id: notesScrollAcross
        objectName: "pianoRollScrollAcross"
        horizontal: true
        flickable: frame
        anchors { left: keysFrame.right; right: notesScrollDown.left; bottom: parent.bottom }
        height: Theme.scrollBarWidth
    }
}
