import QtQuick 2.15
import "../Screens"

// The Shape view: the effects of the current channel and the effect library.
EffectRack {
    objectName: "view:Shape"
}
