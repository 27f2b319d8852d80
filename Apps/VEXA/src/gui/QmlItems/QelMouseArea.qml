import QtQuick 2.15
import VEXA.Internal 1.0

// A mouse area with two additions. `wheel(mouse)` reports every wheel turn
// (mouse.delta: 120 a notch; mouse.orientation: 2 vertical, 1 horizontal);
// a handler that sets mouse.accepted to false lets the turn reach the
// items beneath. With `hideCursor` a drag is relative: the cursor hides
// and stays in the middle of the screen, and `moved(mouse)` reports each
// step along `dragAxis` (0 x, 1 y, 2 both; up and right positive) as
// mouse.delta, so a drag is not bounded by the screen's edges.
//
// The other signals are the MouseArea's own, with its mouse event.
Item {
    id: root

    property int dragAxis: 2
    property bool hideCursor: false
    property alias acceptedButtons: area.acceptedButtons
    property alias hoverEnabled: area.hoverEnabled
    property alias preventStealing: area.preventStealing
    property alias cursorShape: area.cursorShape
    property alias pressAndHoldInterval: area.pressAndHoldInterval
    readonly property alias isPressed: area.pressed
    readonly property alias containsMouse: area.containsMouse
    readonly property alias containsPress: area.containsPress
    readonly property alias mouseX: area.mouseX
    readonly property alias mouseY: area.mouseY
    readonly property alias drag: area.drag

    signal wheel(var mouse)
    signal moved(var mouse)
    signal pressed(var mouse)
    signal released(var mouse)
    signal clicked(var mouse)
    signal doubleClicked(var mouse)
    signal positionChanged(var mouse)
    signal pressAndHold(var mouse)
    signal entered()
    signal exited()
    signal canceled()

    readonly property bool relative: enabled && hideCursor

    QelRelativeDrag {
        id: relativeDrag
        target: root
    }

    MouseArea {
        id: area
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton

        onPressed: {
            if (root.relative)
                relativeDrag.press(mouse.x, mouse.y)
            root.pressed(mouse)
        }
        onPositionChanged: {
            if (root.relative && pressed) {
                const step = relativeDrag.move(mouse.x, mouse.y, root.dragAxis)
                if (step !== 0)
                    root.moved(relativeDrag.event(Math.round(mouse.x), Math.round(mouse.y), mouse.button,
                                                  mouse.buttons, mouse.modifiers, false, false, step, 0))
            }
            root.positionChanged(mouse)
        }
        onReleased: {
            if (root.relative)
                relativeDrag.release()
            root.released(mouse)
        }
        onCanceled: {
            if (relativeDrag.isDragging())
                relativeDrag.release()
            root.canceled()
        }
        onClicked: root.clicked(mouse)
        onDoubleClicked: root.doubleClicked(mouse)
        onPressAndHold: root.pressAndHold(mouse)
        onEntered: root.entered()
        onExited: root.exited()
        onWheel: {
            const vertical = wheel.angleDelta.y !== 0 || wheel.angleDelta.x === 0
            const event = relativeDrag.event(Math.round(wheel.x), Math.round(wheel.y), Qt.NoButton, wheel.buttons,
                                             wheel.modifiers, false, false,
                                             vertical ? wheel.angleDelta.y : wheel.angleDelta.x,
                                             vertical ? Qt.Vertical : Qt.Horizontal)
            root.wheel(event)
            wheel.accepted = event.accepted
        }
    }
}
