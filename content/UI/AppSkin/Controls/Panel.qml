import QtQuick 2.15
import VEXA 1.0

// A surface of the skin with an optional title line. Children go into the
// area below the title (`contentArea`); screens are panels.
Rectangle {
    id: panel

    property string title: ""
    property bool raised: false
    default property alias content: contentArea.data
    readonly property alias contentArea: contentArea
    /// How far the content area starts below the top (the title's room).
    readonly property real titleHeight: titleLabel.visible ? titleLabel.height + Theme.padding : 0

    color: raised ? Theme.panelRaised : Theme.panel
    border.color: Theme.border
    border.width: 1

    // The title's font, the same size whatever the screen's dots per inch.
    QelFont {
        id: titleFont
        family: Theme.fontFamily
        pointSizeF: Theme.titleFontSize * Theme.pointsPerPixel
        capitalization: Font.AllUppercase
        letterSpacing: 1
    }

    Text {
        id: titleLabel
        visible: panel.title !== ""
        text: panel.title
        color: Theme.textDim
        font: titleFont.font
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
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
