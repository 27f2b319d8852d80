import QtQuick 2.15
import VEXA 1.0

// The menu of a ComboBox, shown in a pop-up of its own ("GUI" is the
// pop-up): one row per entry of the combo box's list state, the current one
// lit; a click writes the pick back and closes the menu. It has the
// keyboard while it shows: Up and Down move the mark, Enter picks the
// marked entry, Escape closes the menu and changes nothing.
QelRectangle {
    id: menu

    readonly property QtObject prop: GUI.getProp()
    readonly property QtObject translator: prop ? prop.translator : null
    readonly property var entries: translator && translator.entries !== undefined ? translator.entries : []
    readonly property int current: translator && translator.index !== undefined ? translator.index : -1
    /// The entry Enter would pick.
    property int marked: current

    function pick(index) {
        GUI.updateSelectedIndex(index)
        GUI.close()
    }

    color: Theme.panelRaised
    border.color: Theme.border
    border.width: 1
    radius: Theme.radius
    focus: true

    Keys.onEscapePressed: GUI.close()
    Keys.onUpPressed: marked = Math.max(0, marked - 1)
    Keys.onDownPressed: marked = Math.min(entries.length - 1, marked + 1)
    Keys.onReturnPressed: if (marked >= 0) pick(marked)
    Keys.onEnterPressed: if (marked >= 0) pick(marked)

    Flickable {
        id: list
        anchors.fill: parent
        anchors.margins: 1
        contentHeight: column.height
        clip: true

        Column {
            id: column
            width: parent.width

            Repeater {
                // Keeps the rows in step with the list while the menu is open
                // (a device plugged in or out).
                model: StringListTranslatorPropertyModel {
                    stateProperty: menu.prop
                }

                Rectangle {
                    id: entry
                    readonly property real naturalWidth: entryLabel.implicitWidth + 2 * Theme.padding
                    objectName: "menuEntry:" + model.display
                    width: column.width
                    height: Theme.buttonHeight
                    color: "transparent"
                    Accessible.role: Accessible.MenuItem
                    Accessible.name: model.display

                    Label {
                        id: entryLabel
                        anchors { fill: parent; leftMargin: Theme.padding; rightMargin: Theme.padding }
                        horizontalAlignment: GUI.getContentAlignment() === "center" ? Text.AlignHCenter
                                                                                    : Text.AlignLeft
                        text: model.display
                    }
                    MouseArea {
                        id: entryMouse
                        anchors.fill: parent
                        hoverEnabled: true
                        onClicked: menu.pick(index)
                    }

                    states: [
                        State {
                            name: "MARKED"
                            when: index === menu.marked
                            PropertyChanges { target: entry; color: Theme.buttonPressed }
                        },
                        State {
                            name: "HOVERED"
                            when: entryMouse.containsMouse
                            PropertyChanges { target: entry; color: Theme.buttonHover }
                        }
                    ]
                }
            }
        }
    }

    Component.onCompleted: {
        // As wide as the combo box, or as its longest entry.
        let w = Math.max(GUI.getComboBoxWidth(), 80)
        for (let i = 0; i < column.children.length; ++i)
            if (column.children[i].naturalWidth !== undefined)
                w = Math.max(w, Math.ceil(column.children[i].naturalWidth) + 2)
        GUI.resize(w, entries.length * Theme.buttonHeight + 2)
        forceActiveFocus()
    }
}
