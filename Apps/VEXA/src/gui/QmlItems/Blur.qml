import QtQuick 2.15
import QtGraphicalEffects 1.15 as GE

// A layer effect that blurs its source by `blurRadius` pixels.
GE.FastBlur {
    property real blurRadius: 5
    radius: blurRadius * 2
}
