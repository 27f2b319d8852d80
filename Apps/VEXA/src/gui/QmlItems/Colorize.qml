import QtQuick 2.15
import QtGraphicalEffects 1.15 as GE

// A layer effect that tints its source with `color` by `strength` (0..1).
GE.ColorOverlay {
    property real strength: 1
    color: Qt.rgba(0.3, 0.3, 0.7, strength)
}
