import QtQuick 2.15

// A vertical fader bound to a continuous state (normalised 0..1). A drag
// moves the value by the distance dragged over the cap's travel, wherever
// it starts; a wheel notch moves it by `wheelStep`, as do Up and Down while
// it has the keyboard; a double click returns it to the state's default.
Item {
    id: fader

    property QtObject handle: null
    property string toolTip: ""
    property string accessibleName: toolTip
    property real wheelStep: 0.02

    readonly property QtObject translator: handle ? handle.translator : null
    readonly property bool readable: translator !== null && translator.value !== undefined
    readonly property real value: readable ? translator.value : 0
    /// Pixels the cap moves from 0 to 1.
    readonly property real travel: Math.max(1, height - cap.height)
    readonly property alias cap: cap

    implicitWidth: Theme.faderWidth
    implicitHeight: 160
    enabled: readable && translator.editable !== false
    activeFocusOnTab: enabled

    Accessible.role: Accessible.Slider
    Accessible.name: accessibleName
    Accessible.description: readable && translator.string !== undefined ? translator.string : ""
    Accessible.onIncreaseAction: drag.write(value + wheelStep)
    Accessible.onDecreaseAction: drag.write(value - wheelStep)
    Keys.onUpPressed: drag.write(value + wheelStep)
    Keys.onDownPressed: drag.write(value - wheelStep)

    Rectangle {
        id: track
        anchors { horizontalCenter: parent.horizontalCenter; top: parent.top; bottom: parent.bottom }
        anchors.topMargin: cap.height / 2
        anchors.bottomMargin: cap.height / 2
        width: 4
        radius: 2
        color: Theme.well
    }

    Rectangle {
        id: fill
        anchors { horizontalCenter: track.horizontalCenter; bottom: track.bottom }
        width: track.width
        radius: 2
        height: fader.value * track.height
        color: Theme.faderFill
    }

    Rectangle {
        id: cap
        objectName: fader.objectName + ":cap"
        width: parent.width
        height: Theme.faderCapHeight
        y: (1 - fader.value) * fader.travel
        radius: 3
        color: Theme.faderCap
        visible: fader.readable

        Rectangle {
            anchors.centerIn: parent
            width: parent.width - 8
            height: 2
            color: Theme.faderCapLine
        }
    }

    FocusRing {}

    ValueDrag {
        id: drag
        anchors.fill: parent
        translator: fader.translator
        pixelsPerUnit: fader.travel
        wheelStep: fader.wheelStep
    }
}
