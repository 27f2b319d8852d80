import QtQuick 2.15
import VEXA 1.0
import "../Controls"

// The bar numbers above the arranger: a FastRepeater evaluates one label
// per bar, placed by its index.
FastRepeater {
    id: ruler

    property real barWidth: 80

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
                x: 4
                anchors.verticalCenter: parent.verticalCenter
                text: index + 1
            }
        }
    }
}
