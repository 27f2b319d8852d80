import QtQuick 2.15
import VEXA 1.0

// A rotary control bound to a continuous state (normalised 0..1): dragging
// up turns it right, `pixelsPerTurn` pixels for the whole range, with the
// cursor hidden and held still (a relative drag: the turn is not bounded
// by the screen's edges); a wheel notch turns it by `wheelStep`, as do the
// arrow keys while it has the keyboard; a double click returns it to the
// state's default. The pointer sweeps 270 degrees.
Item {
    id: knob

    property QtObject handle: null
    property string toolTip: ""
    property real pixelsPerTurn: 200
    property real wheelStep: 0.02
    property string accessibleName: toolTip

    readonly property QtObject translator: handle ? handle.translator : null
    readonly property bool readable: translator !== null && translator.value !== undefined
    readonly property real value: readable ? translator.value : 0

    implicitWidth: Theme.knobSize
    implicitHeight: Theme.knobSize
    enabled: readable && translator.editable !== false
    activeFocusOnTab: enabled

    Accessible.role: Accessible.Dial
    Accessible.name: accessibleName
    Accessible.description: readable && translator.string !== undefined ? translator.string : ""
    Accessible.onIncreaseAction: write(value + wheelStep)
    Accessible.onDecreaseAction: write(value - wheelStep)
    // Up and Right turn it right, as the wheel does.
    Keys.onUpPressed: write(value + wheelStep)
    Keys.onRightPressed: write(value + wheelStep)
    Keys.onDownPressed: write(value - wheelStep)
    Keys.onLeftPressed: write(value - wheelStep)

    Rectangle {
        id: face
        anchors.centerIn: parent
        width: Math.min(parent.width, parent.height)
        height: width
        radius: width / 2
        color: Theme.knobFace
        border.color: Theme.border
        border.width: 1

        Item {
            anchors.fill: parent
            rotation: -135 + 270 * knob.value

            Rectangle {
                objectName: knob.objectName + ":pointer"
                anchors.horizontalCenter: parent.horizontalCenter
                y: 3
                width: 3
                height: parent.height / 2 - 3
                radius: 1
                color: Theme.knobPointer
                visible: knob.readable
            }
        }
    }

    FocusRing {
        anchors.fill: face
    }

    function write(v) {
        if (readable)
            translator.value = Math.max(0, Math.min(1, v))
    }

    QelMouseArea {
        objectName: knob.objectName + ":mouse"
        anchors.fill: parent
        hideCursor: true
        dragAxis: 1
        preventStealing: true
        // A step is half the pixels moved.
        onMoved: knob.write(knob.value + 2 * mouse.delta / knob.pixelsPerTurn)
        onWheel: knob.write(knob.value + knob.wheelStep * mouse.delta / 120)
        onDoubleClicked: {
            if (knob.readable)
                knob.write(knob.translator.defaultValue)
        }
    }
}
