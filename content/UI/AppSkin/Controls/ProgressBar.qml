import QtQuick 2.15

// How far a piece of work is: a well that fills from the left as
// `fraction` goes from 0 to 1 (held there when outside). `fillName` names
// the fill.
Rectangle {
    id: bar

    property real fraction: 0
    property alias fillName: fill.objectName

    radius: Theme.radius
    color: Theme.well
    border.color: Theme.border

    Rectangle {
        id: fill
        anchors { left: parent.left; top: parent.top; bottom: parent.bottom }
        width: parent.width * Math.max(0, Math.min(1, bar.fraction))
        radius: Theme.radius
        color: Theme.accent
    }
}
