import QtQuick 2.15

// A layer over the whole scene for a modal page: it dims what lies below
// and keeps the mouse and the wheel from it. The page goes inside.
Rectangle {
    color: Theme.overlay

    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        onWheel: wheel.accepted = true
    }
}
