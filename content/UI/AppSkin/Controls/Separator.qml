import QtQuick 2.15
import VEXA 1.0

// A thin line between groups of controls: upright in a row, across in a
// column (`vertical` false). It takes its room; the line sits in the middle.
Item {
    id: separator

    property bool vertical: true

    implicitWidth: vertical ? Theme.padding * 2 : 0
    implicitHeight: vertical ? Theme.buttonHeight : Theme.padding

    // The line's ends are in this item's coordinates; it sizes itself.
    Line {
        color: Theme.border
        penWidth: 1
        x1: separator.vertical ? Math.floor(separator.width / 2) : 0
        y1: separator.vertical ? 0 : Math.floor(separator.height / 2)
        x2: separator.vertical ? x1 : separator.width
        y2: separator.vertical ? separator.height : y1
    }
}
