import QtQuick 2.15
import QtGraphicalEffects 1.15 as GE

// A layer effect that casts a shadow of its source below and to the right
// (`offset`), blurred by `blurRadius`.
GE.DropShadow {
    property real blurRadius: 1
    property point offset: Qt.point(8, 8)
    horizontalOffset: offset.x
    verticalOffset: offset.y
    radius: blurRadius * 2
    samples: 1 + radius * 2
    color: "#b4000000"
}
