import QtQuick 2.15
import VEXA.Internal 1.0

// A path view that steps with the wheel: a notch (delta exactly +120 or
// -120) steps at once, forward for +120; the smaller deltas of smooth
// scrolling devices step once per `swipeSensitivity` milliseconds, forward
// for a negative delta (the direction such devices report a swipe in).
// `itemTransitionCompleted()` tells when a movement has settled. With
// `mouseWheelEnabled` off (or the view disabled) wheel turns go to the
// items beneath.
PathView {
    id: root

    property bool mouseWheelEnabled: true
    property int swipeSensitivity: 750

    signal itemTransitionCompleted()

    QelStepClock {
        id: clock
    }
    property double lastSmoothStep: clock.now()

    onMovementEnded: itemTransitionCompleted()
    onOffsetChanged: settled.restart()

    Timer {
        id: settled
        interval: 50
        onTriggered: {
            if (!root.moving && !root.flicking)
                root.itemTransitionCompleted()
        }
    }

    MouseArea {
        objectName: "wheelArea"
        anchors.fill: parent
        z: 1000
        acceptedButtons: Qt.NoButton
        enabled: root.enabled && root.mouseWheelEnabled
        onWheel: {
            wheel.accepted = true
            if (!root.activeFocus)
                root.forceActiveFocus()
            const delta = wheel.angleDelta.y !== 0 ? wheel.angleDelta.y : wheel.angleDelta.x
            if (delta === 120) {
                root.incrementCurrentIndex()
            } else if (delta === -120) {
                root.decrementCurrentIndex()
            } else if (clock.now() - root.lastSmoothStep > root.swipeSensitivity) {
                if (delta < 0)
                    root.incrementCurrentIndex()
                else
                    root.decrementCurrentIndex()
                root.lastSmoothStep = clock.now()
            }
        }
    }
}
