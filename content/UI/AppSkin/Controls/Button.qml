import QtQuick 2.15
import Effects 1.0

// A push button. `lit` shows a latched meaning in `litColor` (a toggle's
// on state, the chosen view); `toolTip` is what the view shows on hover.
Item {
    id: control

    property string text: ""
    property string toolTip: ""
    property bool lit: false
    property color litColor: Theme.accent
    readonly property alias pressed: mouse.pressed
    readonly property alias hovered: mouse.containsMouse

    signal clicked()

    implicitWidth: Math.max(Theme.buttonHeight, label.implicitWidth + 2 * Theme.padding)
    implicitHeight: Theme.buttonHeight
    opacity: enabled ? 1.0 : 0.45
    // Greyed while it cannot be used, so a lit colour does not read as
    // active (the software renderer has no effects: it keeps the fade alone).
    layer.enabled: !enabled && GraphicsInfo.api !== GraphicsInfo.Software
    layer.effect: Colorize { color: Theme.disabledTint }

    Rectangle {
        id: face
        anchors.fill: parent
        radius: Theme.radius
        color: Theme.button
        border.color: Theme.border
        border.width: 1
        Behavior on color { ColorAnimation { duration: Theme.hoverFade } }
    }

    Label {
        id: label
        anchors.centerIn: parent
        width: Math.min(implicitWidth, control.width - 4)
        horizontalAlignment: Text.AlignHCenter
        text: control.text
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        onClicked: control.clicked()
    }

    states: [
        State {
            name: "PRESSED"
            when: mouse.pressed
            PropertyChanges { target: face; color: control.lit ? Qt.darker(control.litColor, 1.25) : Theme.buttonPressed }
            PropertyChanges { target: label; color: control.lit ? Theme.textOnLit : Theme.text }
        },
        State {
            name: "LIT"
            when: control.lit
            PropertyChanges { target: face; color: control.litColor; border.color: control.litColor }
            PropertyChanges { target: label; color: Theme.textOnLit }
        },
        State {
            name: "HOVERED"
            when: mouse.containsMouse
            PropertyChanges { target: face; color: Theme.buttonHover }
        }
    ]
}
