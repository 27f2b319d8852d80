import QtQuick 2.15
import QtGraphicalEffects 1.15 as GE

// Fades its source by a QML Gradient's alpha, top to bottom: use it as an
// item's layer effect (layer.enabled: true; layer.effect: QelOpacityEffect
// { maskGradient: Gradient { ... } }). It follows every change of the
// source and of the gradient. Without a gradient, or with one that has no
// stops, the source shows unmasked.
Item {
    id: effect

    property variant source
    property Gradient maskGradient: null

    // A gradient's stops tell no changes: read once per gradient.
    property bool masked: false
    onMaskGradientChanged: masked = maskGradient !== null && maskGradient.stops.length > 0
    Component.onCompleted: masked = maskGradient !== null && maskGradient.stops.length > 0

    // An opaque mask where there is no gradient to take the alpha from.
    Rectangle {
        id: mask
        anchors.fill: parent
        color: "white"
        gradient: effect.masked ? effect.maskGradient : null
        visible: false
    }

    GE.OpacityMask {
        anchors.fill: parent
        source: effect.source
        maskSource: mask
    }
}
