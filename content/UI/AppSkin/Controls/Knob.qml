import QtQuick 2.15

// A rotary control bound to a continuous state (normalised 0..1): dragging
// up turns it right, `pixelsPerTurn` pixels for the whole range; a double
// click returns it to the state's default. The pointer sweeps 270 degrees.
Item {
    id: knob

    property QtObject handle: null
    property string toolTip: ""
    property real pixelsPerTurn: 200

    readonly property QtObject translator: handle ? handle.translator : null
    readonly property bool readable: translator !== null && translator.value !== undefined
    readonly property real value: readable ? translator.value : 0

    implicitWidth: Theme.knobSize
    implicitHeight: Theme.knobSize
    enabled: readable && translator.editable !== false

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

    ValueDrag {
        anchors.fill: parent
        translator: knob.translator
        pixelsPerUnit: knob.pixelsPerTurn
    }
}
