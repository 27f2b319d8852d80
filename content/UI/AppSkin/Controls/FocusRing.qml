import QtQuick 2.15

// The ring round a control while it has the keyboard (Tab moved there).
Rectangle {
    property Item target: parent

    anchors.fill: parent
    anchors.margins: -Theme.focusRingWidth
    radius: Theme.radius + Theme.focusRingWidth
    color: "transparent"
    border.width: Theme.focusRingWidth
    border.color: Theme.focusRing
    visible: target !== null && target.activeFocus
}
