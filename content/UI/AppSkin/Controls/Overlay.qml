import QtQuick 2.15
import Effects 1.0

// A layer over the whole scene for a modal page: it keeps the mouse and the
// wheel from what lies below, and shows it dimmed. Given the item below as
// `backdrop` (filling the same area), it shows that blurred and faded toward
// the background instead, so the page in front reads clearly; without it, or
// under the software renderer (no effects), a dark veil dims it. The page
// goes inside.
Rectangle {
    id: overlay

    property Item backdrop: null
    readonly property bool blurred: backdrop !== null && visible && GraphicsInfo.api !== GraphicsInfo.Software

    color: blurred ? Theme.background : Theme.overlay

    ShaderEffectSource {
        id: shot
        anchors.fill: parent
        sourceItem: overlay.blurred ? overlay.backdrop : null
        visible: false
    }

    Blur {
        objectName: "overlayBackdrop"
        anchors.fill: parent
        visible: overlay.blurred
        source: shot
        blurRadius: Theme.backdropBlur
        layer.enabled: visible
        layer.effect: Opacity { amount: Theme.backdropLevel }
    }

    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        onWheel: wheel.accepted = true
    }
}
