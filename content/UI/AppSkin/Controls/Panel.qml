import QtQuick 2.15

// A surface of the skin with an optional title line. Children go into the
// area below the title (`contentArea`); screens are panels.
Rectangle {
    id: panel

    property string title: ""
    property bool raised: false
    default property alias content: contentArea.data
    readonly property alias contentArea: contentArea

    color: raised ? Theme.panelRaised : Theme.panel
    border.color: Theme.border
    border.width: 1

    Label {
        id: titleLabel
        visible: panel.title !== ""
        text: panel.title
        dim: true
        font.pixelSize: Theme.titleFontSize
        font.capitalization: Font.AllUppercase
        font.letterSpacing: 1
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: Theme.padding }
        height: visible ? Theme.buttonHeight : 0
    }

    Item {
        id: contentArea
        anchors {
            left: parent.left; right: parent.right; bottom: parent.bottom
            top: titleLabel.visible ? titleLabel.bottom : parent.top
            margins: 1
        }
    }
}
