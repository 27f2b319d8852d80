import QtQuick 2.15

// A push button. `lit` shows a latched meaning in `litColor` (a toggle's
// on state, the chosen view); `toolTip` is what the view shows on hover.
// Tab reaches it, Space or Enter clicks it; screen readers know it by
// `accessibleName` (its text, else its tool tip). A button that cannot be
// used now shows a flat face, its text still readable.
Item {
    id: control

    property string text: ""
    /// A sign at the right end (a combo box's arrow); the text gives way
    /// to it, never the other way round.
    property string indicator: ""
    property string toolTip: ""
    property string accessibleName: text.length > 1 && /[A-Za-z]/.test(text) ? text : (toolTip !== "" ? toolTip : text)
    property bool lit: false
    property color litColor: Theme.accent
    /// A button that stands for a switch (a toggle) reads as checked.
    property bool checkable: false
    readonly property alias pressed: mouse.pressed
    readonly property alias hovered: mouse.containsMouse

    signal clicked()

    readonly property real indicatorRoom: indicator === "" ? 0 : indicatorLabel.implicitWidth + Theme.spacing

    implicitWidth: Math.max(Theme.buttonHeight, label.implicitWidth + indicatorRoom + 2 * Theme.padding)
    implicitHeight: Theme.buttonHeight
    activeFocusOnTab: enabled

    Accessible.role: checkable ? Accessible.CheckBox : Accessible.Button
    Accessible.name: accessibleName
    Accessible.checkable: checkable
    Accessible.checked: lit
    Accessible.onPressAction: if (control.enabled) control.clicked()

    Keys.onSpacePressed: if (!event.isAutoRepeat) control.clicked()
    Keys.onReturnPressed: control.clicked()
    Keys.onEnterPressed: control.clicked()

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
        readonly property real room: control.indicator === "" ? control.width - 4
                                                              : control.width - 2 * Theme.padding - control.indicatorRoom
        anchors.verticalCenter: parent.verticalCenter
        x: control.indicator === "" ? (control.width - width) / 2 : Theme.padding
        width: Math.max(0, Math.min(implicitWidth, room))
        horizontalAlignment: Text.AlignHCenter
        text: control.text
    }
    Label {
        id: indicatorLabel
        anchors { right: parent.right; rightMargin: Theme.padding; verticalCenter: parent.verticalCenter }
        visible: control.indicator !== ""
        text: control.indicator
        color: label.color
    }

    FocusRing {
        target: control
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        onClicked: control.clicked()
    }

    states: [
        State {
            name: "DISABLED"
            when: !control.enabled
            PropertyChanges { target: face; color: Theme.disabled; border.color: Theme.disabled }
            PropertyChanges { target: label; color: Theme.textDim }
        },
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
