import QtQuick 2.15
import QelEffects 1.0
import VEXA 1.0
import "../Controls"

// The sound library (the patch browser, "browserModel"): its categories,
// the chosen category's groups, the chosen group's sounds. A click on a
// sound puts it on the edited instrument (one undo step); "New" makes a new
// instrument with the sound last clicked, "Preview" lets the keyboard play
// it without touching the song (a second click ends the preview).
Panel {
    id: browser

    readonly property QtObject model: typeof browserModel !== "undefined" ? browserModel : null
    /// Counts the model's rebuilds: every read below depends on it.
    property int revision: 0
    property int category: 0
    property int group: 0
    property string chosenSource: ""
    readonly property QtObject preview: States.handle("/Client/Instruments/LoadUnloadInstrumentPreview")
    readonly property bool previewing: States.text(preview, "") !== ""

    function count(path) {
        return revision >= 0 && model ? model.count(path) : 0
    }
    function field(path, role) {
        const v = revision >= 0 && model ? model.item(path, role) : undefined
        return v === undefined ? "" : v
    }
    function write(path, text) {
        const t = States.offering(States.handle(path), "string")
        if (t)
            t.string = text
    }

    title: "Sounds"

    Connections {
        target: browser.model
        function onModelReset() {
            browser.revision++
            browser.category = 0
            browser.group = 0
        }
    }

    Row {
        id: actions
        anchors { right: parent.right; top: parent.top; margins: Theme.padding }
        spacing: Theme.spacing
        Button {
            objectName: "browserNew"
            text: "New"
            enabled: browser.chosenSource !== ""
            toolTip: "A new instrument with the chosen sound"
            onClicked: browser.write("/Client/Instruments/CreateInstrumentWithPath", browser.chosenSource)
        }
        Button {
            objectName: "browserPreview"
            text: "Preview"
            lit: browser.previewing
            enabled: browser.chosenSource !== "" || browser.previewing
            toolTip: browser.previewing ? "End the preview" : "Play the chosen sound on the keyboard"
            onClicked: browser.write("/Client/Instruments/LoadUnloadInstrumentPreview",
                                     browser.previewing ? "" : browser.chosenSource)
        }
    }

    Row {
        anchors { left: parent.left; right: parent.right; top: actions.bottom; bottom: parent.bottom }
        anchors.margins: Theme.padding
        spacing: Theme.spacing

        // The categories turn as a wheel: the chosen one stands at the top,
        // the mouse wheel steps to the next or the one before (and round
        // again past the last), and a click brings a category up.
        QelPathView {
            id: categories
            objectName: "browserCategories"

            readonly property real step: Theme.rowHeight + 2

            width: (parent.width - 2 * parent.spacing) / 3
            height: parent.height
            clip: true
            model: browser.count(null)
            pathItemCount: Math.max(1, Math.min(count, Math.floor(height / step)))
            preferredHighlightBegin: 0
            preferredHighlightEnd: 0
            highlightRangeMode: PathView.StrictlyEnforceRange
            snapMode: PathView.SnapOneItem
            path: Path {
                startX: categories.width / 2
                startY: categories.step / 2
                PathLine { x: categories.width / 2; y: categories.step * (categories.pathItemCount + 0.5) }
            }
            // A rebuilt library starts at the first category again.
            Connections {
                target: browser
                function onCategoryChanged() {
                    if (categories.currentIndex !== browser.category)
                        categories.currentIndex = browser.category
                }
            }
            onCurrentIndexChanged: {
                if (currentIndex >= 0 && currentIndex !== browser.category) {
                    browser.category = currentIndex
                    browser.group = 0
                }
            }
            delegate: ListRow {
                readonly property var path: [index]
                objectName: "category:" + title
                width: categories.width
                title: browser.field(path, "name")
                colourName: browser.field(path, "color")
                icon: browser.field(path, "icon")
                subtitle: browser.count(path) + (browser.count(path) === 1 ? " group" : " groups")
                selected: index === browser.category
                onClicked: categories.currentIndex = index
            }
        }
        ListView {
            id: groups
            objectName: "browserGroups"
            width: categories.width
            height: parent.height
            clip: true
            spacing: 2
            model: browser.count([browser.category])
            delegate: ListRow {
                readonly property var path: [browser.category, index]
                objectName: "group:" + title
                width: groups.width
                title: browser.field(path, "name")
                subtitle: browser.count(path) + (browser.count(path) === 1 ? " sound" : " sounds")
                selected: index === browser.group
                onClicked: browser.group = index
            }
        }
        ListView {
            id: sounds
            objectName: "browserSounds"
            width: categories.width
            height: parent.height
            clip: true
            spacing: 2
            // The last row fades out while more sounds lie below it.
            layer.enabled: !atYEnd && GraphicsInfo.api !== GraphicsInfo.Software
            layer.effect: QelOpacityEffect {
                maskGradient: Gradient {
                    GradientStop { position: 0; color: "white" }
                    GradientStop { position: Math.max(0, 1 - Theme.rowHeight / Math.max(1, sounds.height)); color: "white" }
                    GradientStop { position: 1; color: "transparent" }
                }
            }
            model: browser.count([browser.category, browser.group])
            delegate: ListRow {
                id: sound
                readonly property var path: [browser.category, browser.group, index]
                readonly property string source: browser.field(path, "source")
                objectName: "sound:" + title
                width: sounds.width
                title: browser.field(path, "name")
                colourName: browser.field(path, "color")
                icon: browser.field(path, "icon")
                selected: source !== "" && source === browser.chosenSource
                toolTip: "Put this sound on the edited instrument, or drag it onto the song"
                // Dragged onto the Play view's arranger (its tab opens under
                // the drag), it becomes a new instrument with a clip there.
                dragsOut: source !== ""
                // Started once this handler has returned: the view may
                // change under the drag, which takes this list away.
                onDraggedOut: Qt.callLater(VEXA.startDrag, sound, source)
                onClicked: {
                    browser.chosenSource = source
                    browser.model.selectionChanged(path)
                }
            }
        }
    }
}
