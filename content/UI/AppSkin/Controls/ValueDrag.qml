import QtQuick 2.15

// The mouse of a continuous control, writing the state of `translator`
// (normalised 0..1): a drag moves the value by the distance dragged up over
// `pixelsPerUnit`, counted from where the press found it, so grabbing the
// control never makes it jump; a wheel notch moves it by `wheelStep`; a
// double click returns it to the state's default.
MouseArea {
    property QtObject translator: null
    property real pixelsPerUnit: 100
    property real wheelStep: 0.02

    readonly property bool readable: translator !== null && translator.value !== undefined
    property real startY: 0
    property real startValue: 0

    function write(v) {
        if (readable)
            translator.value = Math.max(0, Math.min(1, v))
    }

    preventStealing: true
    onPressed: {
        startY = mouse.y
        startValue = readable ? translator.value : 0
    }
    onPositionChanged: {
        if (pressed)
            write(startValue + (startY - mouse.y) / pixelsPerUnit)
    }
    onWheel: {
        const notches = (wheel.angleDelta.y !== 0 ? wheel.angleDelta.y : wheel.angleDelta.x) / 120
        if (readable && notches !== 0)
            write(translator.value + wheelStep * notches)
    }
    onDoubleClicked: {
        if (readable)
            write(translator.defaultValue)
    }
}
