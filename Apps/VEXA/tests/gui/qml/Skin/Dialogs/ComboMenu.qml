import QtQuick 2.15

// A combo box's list: four entries; a click picks one.
Rectangle {
    objectName: "comboMenu"
    color: "teal"
    Column {
        Repeater {
            model: 4
            Rectangle {
                objectName: "entry" + index
                width: 100; height: 30
                color: "teal"
                MouseArea { anchors.fill: parent; onClicked: { GUI.updateSelectedIndex(index); GUI.close() } }
            }
        }
    }
    Component.onCompleted: GUI.resize(GUI.getComboBoxWidth(), 400)
}
