import QtQuick 2.15

// The line that shows where a dragged row would land.
Rectangle {
    implicitHeight: 3
    radius: 1
    color: Theme.dropMarker
}
