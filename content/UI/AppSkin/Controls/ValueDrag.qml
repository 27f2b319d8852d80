import QtQuick 2.15

// The mouse of a continuous control, writing the state of `translator`
// (normalised 0..1): a drag moves the value by the distance dragged up over
// `pixelsPerUnit`, counted from where the press found it, so grabbing the
// control never makes it jump; a double click returns it to the state's
// default.
MouseArea {
    property QtObject translator: null
    property real pixelsPerUnit: 100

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
    onDoubleClicked: {
        if (readable)
            write(translator.defaultValue)
    }
}
