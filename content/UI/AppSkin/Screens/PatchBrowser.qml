import QtQuick 2.15
import VEXA 1.0
import "../Controls"

// The sound library (the patch browser, "browserModel"): its categories,
// the chosen category's groups, the chosen group's sounds, each a list
// that scrolls (its bar, or the wheel) and stays where it is when a row is
// clicked. A click on a sound puts it on the current instrument, which the
// title names (one undo step); "New" makes a new instrument with the sound
// last clicked, "Preview" lets the keyboard play it without touching the
// song (a second click ends the preview). The current instrument's sound
// is marked ("Current sound"), and the library opens at its group, scrolled
// to show it, and goes there again whenever the current instrument or its
// sound changes.
Panel {
    id: browser

    readonly property QtObject model: typeof browserModel !== "undefined" ? browserModel : null
    property int category: 0
    property int group: 0
    property string chosenSource: ""
    readonly property QtObject preview: States.handle("/Client/Instruments/LoadUnloadInstrumentPreview")
    readonly property bool previewing: States.text(preview, "") !== ""
    readonly property bool hasInstrument: States.currentInstrumentName !== ""
    /// The file of the current instrument's sound, and its model path in
    /// the library ([] when the library does not hold it).
    readonly property string currentSource: States.text(States.instrument(States.currentInstrument, "InstrumentXml"), "")
    property int revision: 0
    readonly property var currentPath: {
        revision
        const at = currentSource.indexOf("Patches/")
        const found = model && at >= 0 ? model.modelPathFromFilePath(currentSource.substring(at + 8)) : undefined
        return found && found.length === 3 ? found : []
    }

    function isCurrent(path) {
        return currentPath.length === 3 && path !== undefined && path.length === 3 && path[0] === currentPath[0]
               && path[1] === currentPath[1] && path[2] === currentPath[2]
    }
    function showCurrent() {
        if (currentPath.length !== 3)
            return
        category = currentPath[0]
        group = currentPath[1]
        // Once the columns hold the rows of the new category and group.
        Qt.callLater(revealCurrent)
    }
    function revealCurrent() {
        if (currentPath.length !== 3)
            return
        categoriesColumn.reveal(currentPath[0])
        groupsColumn.reveal(currentPath[1])
        soundsColumn.reveal(currentPath[2])
    }
    onCurrentPathChanged: showCurrent()
    Component.onCompleted: showCurrent()

    title: hasInstrument ? "Sounds for " + States.currentInstrumentName : "Sounds"

    // A rebuilt library starts again at the current sound's group, else at
    // its first category.
    Connections {
        target: browser.model
        function onModelReset() {
            browser.category = 0
            browser.group = 0
            ++browser.revision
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
            accessibleName: "New instrument with the chosen sound"
            onClicked: States.write("/Client/Instruments/CreateInstrumentWithPath", browser.chosenSource)
        }
        Button {
            objectName: "browserPreview"
            text: "Preview"
            lit: browser.previewing
            checkable: true
            enabled: browser.chosenSource !== "" || browser.previewing
            toolTip: browser.previewing ? "End the preview" : "Play the chosen sound on the keyboard"
            onClicked: States.write("/Client/Instruments/LoadUnloadInstrumentPreview",
                                    browser.previewing ? "" : browser.chosenSource)
        }
    }

    // A column of the library: a list with its scroll bar.
    component LibraryColumn: Item {
        id: column
        property alias model: view.model
        property Component delegate: null
        property string name: ""

        /// Scrolls the row `index` into sight (as little as it takes).
        function reveal(index) {
            if (index >= 0 && index < view.count)
                view.positionViewAtIndex(index, ListView.Contain)
        }

        ListView {
            id: view
            objectName: column.name
            anchors { left: parent.left; top: parent.top; bottom: parent.bottom; right: bar.left; rightMargin: Theme.spacing }
            clip: true
            spacing: 2
            boundsBehavior: Flickable.StopAtBounds
            // A click selects, it never scrolls the list.
            highlightFollowsCurrentItem: false
            delegate: column.delegate
        }
        ScrollBar {
            id: bar
            objectName: column.name + "Scroll"
            flickable: view
            anchors { right: parent.right; top: parent.top; bottom: parent.bottom }
            width: visible ? Theme.scrollBarWidth : 0
        }
    }

    Row {
        id: columns
        anchors { left: parent.left; right: parent.right; top: actions.bottom; bottom: parent.bottom }
        anchors.margins: Theme.padding
        spacing: Theme.spacing
        readonly property real columnWidth: (width - 2 * spacing) / 3

        LibraryColumn {
            id: categoriesColumn
            name: "browserCategories"
            width: columns.columnWidth
            height: parent.height
            model: BrowserListModel {
                browser: browser.model
            }
            delegate: ListRow {
                objectName: "category:" + title
                width: ListView.view.width
                title: model.name
                colourName: model.color
                icon: model.icon
                subtitle: model.childCount + (model.childCount === 1 ? " group" : " groups")
                selected: index === browser.category
                onClicked: {
                    browser.category = index
                    browser.group = 0
                }
            }
        }
        LibraryColumn {
            id: groupsColumn
            name: "browserGroups"
            width: columns.columnWidth
            height: parent.height
            model: BrowserListModel {
                browser: browser.model
                path: [browser.category]
            }
            delegate: ListRow {
                objectName: "group:" + title
                width: ListView.view.width
                title: model.name
                subtitle: model.childCount + (model.childCount === 1 ? " sound" : " sounds")
                selected: index === browser.group
                onClicked: browser.group = index
            }
        }
        LibraryColumn {
            id: soundsColumn
            name: "browserSounds"
            width: columns.columnWidth
            height: parent.height
            model: BrowserListModel {
                browser: browser.model
                path: [browser.category, browser.group]
            }
            delegate: ListRow {
                id: sound
                readonly property string source: model.source
                readonly property var path: model.path
                readonly property bool current: browser.isCurrent(path)
                objectName: "sound:" + title
                width: ListView.view.width
                title: model.name
                subtitle: current ? "Current sound" : ""
                colourName: model.color
                icon: model.icon
                selected: current || (source !== "" && source === browser.chosenSource)
                toolTip: "Put this sound on the current instrument, or drag it onto the song"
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
