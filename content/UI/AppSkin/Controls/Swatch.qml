import QtQuick 2.15

// A small block of a colour the state tree names ("gray", "#3a7bd5"); an
// empty or unreadable name shows the panel colour.
Rectangle {
    property string colourName: ""

    implicitWidth: 6
    implicitHeight: Theme.rowHeight
    radius: 2
    color: colourName !== "" ? colourName : Theme.border
}
