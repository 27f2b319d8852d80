import QtQuick 2.15
import Effects 1.0

// A layer over the whole scene for a modal page: it dims what lies below
// under a veil of `color` and keeps the mouse and the wheel from it. Given
// the item below as `backdrop` (filling the same area), it also blurs it, so
// the page in front reads clearly (not under the software renderer, which
// has no effects). The page goes inside.
Item {
    id: overlay

    property color color: Theme.overlay
    property Item backdrop: null
    readonly property bool blurred: backdrop !== null && visible && GraphicsInfo.api !== GraphicsInfo.Software
    default property alias content: page.data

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
    }

    Rectangle {
        anchors.fill: parent
        color: overlay.color
    }

    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        onWheel: wheel.accepted = true
    }

    Item {
        id: page
        anchors.fill: parent
    }
}
