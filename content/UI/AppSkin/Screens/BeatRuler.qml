import QtQuick 2.15
import VEXA 1.0
import "../Controls"

// The bar numbers above the arranger: a FastRepeater evaluates one label
// per bar the strip shows (a song of thousands of bars makes no label for
// each), placed by its bar. The ruler scrolls with the grid under a strip
// that shows part of it: a number the strip would cut shows only once it
// lies wholly in the strip.
FastRepeater {
    id: ruler

    property real barWidth: 80
    /// The part of the ruler the strip above the grid shows.
    property real shownLeft: 0
    property real shownWidth: width
    /// The first bar (from 0) with a label.
    readonly property int firstBar: Math.max(0, Math.floor(shownLeft / barWidth))

    size: Math.max(0, Math.min(Math.ceil(width / barWidth) + 1, Math.ceil(shownWidth / barWidth) + 2))
    onSizeChanged: dirty = true
    onBarWidthChanged: dirty = true
    onFirstBarChanged: dirty = true

    delegate: Component {
        Item {
            readonly property int bar: ruler.firstBar + index
            x: bar * ruler.barWidth
            width: ruler.barWidth
            height: ruler.height
            Rectangle { width: 1; height: parent.height; color: Theme.gridLine }
            Label {
                readonly property real at: parent.bar * ruler.barWidth + x
                x: 4
                anchors.verticalCenter: parent.verticalCenter
                text: parent.bar + 1
                visible: at >= ruler.shownLeft && at + width <= ruler.shownLeft + ruler.shownWidth
            }
        }
    }
}
