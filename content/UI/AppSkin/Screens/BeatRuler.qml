import QtQuick 2.15
import VEXA 1.0
import "../Controls"

// The bar numbers above the arranger: a FastRepeater evaluates one label
// per bar, placed by its index. The ruler scrolls with the grid under a
// strip that shows part of it: a number the strip would cut shows only
// once it lies wholly in the strip.
FastRepeater {
    id: ruler

    property real barWidth: 80
    /// The part of the ruler the strip above the grid shows.
    property real shownLeft: 0
    property real shownWidth: width

    size: Math.ceil(width / barWidth) + 1
    onSizeChanged: dirty = true
    onBarWidthChanged: dirty = true

    delegate: Component {
        Item {
            x: index * ruler.barWidth
            width: ruler.barWidth
            height: ruler.height
            Rectangle { width: 1; height: parent.height; color: Theme.gridLine }
            Label {
                readonly property real at: index * ruler.barWidth + x
                x: 4
                anchors.verticalCenter: parent.verticalCenter
                text: index + 1
                visible: at >= ruler.shownLeft && at + width <= ruler.shownLeft + ruler.shownWidth
            }
        }
    }
}
