import QtQuick 2.15

// Picks one entry of a list state (a handle on a string-list path) from a
// drop-down: a click (or Space, Enter or Down while it has the keyboard)
// opens the entries as a menu floating over the window (the main window's
// openComboBoxMenu), and a click on an entry writes it. The menu document
// (ComboMenu.qml) and the pop-up read and write the properties below;
// while the menu is open only the window's always-on shortcuts act. A long
// entry is cut short before the arrow, which always shows.
Item {
    id: combo

    property QtObject handle: null
    property string toolTip: ""
    /// Why the list cannot be changed now, shown instead of the tool tip
    /// while its state is read-only.
    property string lockedToolTip: ""

    readonly property QtObject translator: handle ? handle.translator : null
    readonly property bool readable: translator !== null && translator.numEntries !== undefined
                                     && translator.numEntries > 0
    readonly property string shown: readable ? translator.translatedString : "-"

    // What the pop-up reads: the state, the menu document, where it goes.
    readonly property QtObject prop: handle
    property url delegateQmlPath: Qt.resolvedUrl("ComboMenu.qml")
    property int maxMenuHeight: 12 * Theme.buttonHeight
    property int pointerOffset: 0
    property int verticalMenuOffset: 2
    property string contentAlignment: "left"
    // What the pop-up writes: the picked index, then itemClicked.
    property int selectedIndex: -1
    property bool itemClicked: false
    property bool opened: false

    function open() {
        if (combo.opened || !combo.enabled || typeof GUI === "undefined" || !GUI)
            return
        combo.opened = true
        GUI.openComboBoxMenu(combo)
    }

    implicitWidth: Math.max(72, face.implicitWidth)
    implicitHeight: Theme.buttonHeight
    enabled: readable && translator.editable !== false

    onItemClickedChanged: {
        if (!itemClicked)
            return
        if (readable && selectedIndex >= 0 && selectedIndex < translator.numEntries)
            translator.index = selectedIndex
        itemClicked = false
    }

    Button {
        id: face
        objectName: combo.objectName + ":button"
        anchors.fill: parent
        text: combo.shown
        indicator: "\u25be"
        lit: combo.opened
        toolTip: combo.enabled || combo.lockedToolTip === "" ? combo.toolTip : combo.lockedToolTip
        accessibleName: combo.toolTip !== "" ? combo.toolTip + ": " + combo.shown : combo.shown
        Accessible.role: Accessible.ComboBox
        onClicked: combo.open()
        Keys.onDownPressed: combo.open()
    }
}
