import QtQuick 2.15
import VEXA 1.0

// The menu of a ComboBox, shown in a pop-up of its own ("GUI" is the
// pop-up): one row per entry of the combo box's list state, the current one
// lit; a click writes the pick back and closes the menu.
QelRectangle {
    id: menu

    readonly property QtObject prop: GUI.getProp()
    readonly property QtObject translator: prop ? prop.translator : null
    readonly property var entries: translator && translator.entries !== undefined ? translator.entries : []
    readonly property int current: translator && translator.index !== undefined ? translator.index : -1

    color: Theme.panelRaised
    border.color: Theme.border
    border.width: 1
    radius: Theme.radius

    Flickable {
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
                    readonly property real naturalWidth: entryLabel.implicitWidth + 2 * Theme.padding
                    objectName: "menuEntry:" + model.display
                    width: column.width
                    height: Theme.buttonHeight
                    color: index === menu.current ? Theme.buttonPressed
                                                  : (entryMouse.containsMouse ? Theme.buttonHover : "transparent")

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
                        onClicked: {
                            GUI.updateSelectedIndex(index)
                            GUI.close()
                        }
                    }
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
    }
}
