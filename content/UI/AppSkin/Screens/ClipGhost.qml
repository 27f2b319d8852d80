import QtQuick 2.15
import VEXA 1.0
import "../Controls"

// The copy of a dragged clip that follows the mouse: a still image taken
// when the drag starts (the clip itself stays where it was until the drop).
CopyItem {
    opacity: 0.7
    visible: sourceItem !== null
}
