import QtQuick 2.15

// A scroll bar for a Flickable (a list, a page): it shows while the
// content is larger than the view, its handle as long as the visible part;
// dragging the handle scrolls, a click on the track pages. Vertical unless
// `horizontal`.
Item {
    id: bar

    property Flickable flickable: null
    property bool horizontal: false
    property string accessibleName: horizontal ? "Scroll across" : "Scroll up and down"

    readonly property real contentSize: flickable ? (horizontal ? flickable.contentWidth : flickable.contentHeight) : 0
    readonly property real viewSize: flickable ? (horizontal ? flickable.width : flickable.height) : 0
    readonly property real position: flickable ? (horizontal ? flickable.contentX - flickable.originX
                                                             : flickable.contentY - flickable.originY) : 0
    readonly property real range: Math.max(0, contentSize - viewSize)
    readonly property real track: horizontal ? width : height
    readonly property real handleLength: contentSize > 0 ? Math.max(Theme.scrollBarWidth * 2, track * viewSize / contentSize) : track
    readonly property alias handle: handle

    function scrollTo(offset) {
        if (!flickable)
            return
        const to = Math.max(0, Math.min(range, offset))
        if (horizontal)
            flickable.contentX = flickable.originX + to
        else
            flickable.contentY = flickable.originY + to
    }

    Accessible.role: Accessible.ScrollBar
    Accessible.name: accessibleName

    implicitWidth: horizontal ? 100 : Theme.scrollBarWidth
    implicitHeight: horizontal ? Theme.scrollBarWidth : 100
    visible: range > 0.5

    Rectangle {
        anchors.fill: parent
        radius: Theme.scrollBarWidth / 2
        color: Theme.well
    }

    MouseArea {
        id: trackArea
        anchors.fill: parent
        // A click beside the handle pages towards it.
        onPressed: {
            const at = bar.horizontal ? mouse.x : mouse.y
            const start = bar.horizontal ? handle.x : handle.y
            bar.scrollTo(bar.position + (at < start ? -1 : 1) * bar.viewSize * 0.9)
        }
    }

    Rectangle {
        id: handle
        objectName: bar.objectName + ":handle"
        readonly property real offset: bar.range > 0 ? (bar.track - bar.handleLength) * bar.position / bar.range : 0
        x: bar.horizontal ? offset : 0
        y: bar.horizontal ? 0 : offset
        width: bar.horizontal ? bar.handleLength : bar.width
        height: bar.horizontal ? bar.height : bar.handleLength
        radius: Theme.scrollBarWidth / 2
        color: handleArea.pressed ? Theme.faderCap : Theme.textDim

        MouseArea {
            id: handleArea
            anchors.fill: parent
            preventStealing: true
            property real grab: 0
            property real startPosition: 0
            onPressed: {
                grab = bar.horizontal ? mapToItem(bar, mouse.x, 0).x : mapToItem(bar, 0, mouse.y).y
                startPosition = bar.position
            }
            onPositionChanged: {
                const at = bar.horizontal ? mapToItem(bar, mouse.x, 0).x : mapToItem(bar, 0, mouse.y).y
                const movable = bar.track - bar.handleLength
                if (movable > 0)
                    bar.scrollTo(startPosition + (at - grab) * bar.range / movable)
            }
        }
    }
}
