import QtQuick 2.15
import VEXA 1.0

// A fast grid of 100 x 40 with a 10 x 10 delegate whose left half is red
// above blue (the right half empty), a fast repeater of green boxes placed
// by their index, a large grid in a small clipping frame, and a source of
// 100.7 x 20.2 for a copy item.
Rectangle {
    width: 400
    height: 300
    color: "black"

    FastGrid {
        objectName: "grid"
        x: 20
        y: 20
        width: 100
        height: 40
        delegate: Component {
            Item {
                width: 10
                height: 10
                Rectangle { x: 0; y: 0; width: 5; height: 5; color: "red" }
                Rectangle { x: 0; y: 5; width: 5; height: 5; color: "blue" }
            }
        }
    }

    FastRepeater {
        objectName: "repeater"
        x: 20
        y: 120
        width: 300
        height: 10
        size: 5
        delegate: Component {
            Rectangle { x: index * 20; width: 10; height: 10; color: "lime" }
        }
    }

    Rectangle {
        objectName: "copySource"
        x: 20
        y: 180
        width: 100.7
        height: 20.2
        color: "orange"
        Rectangle { x: 50; width: 50; height: 20; color: "magenta" }
    }

    CopyItem {
        objectName: "ghost"
        x: 200
        y: 180
    }

    // A grid far larger than the frame it is seen through, as the
    // arranger's is.
    Item {
        objectName: "gridFrame"
        x: 150
        y: 20
        width: 40
        height: 30
        clip: true

        FastGrid {
            objectName: "framedGrid"
            width: 1000
            height: 1000
            delegate: Component {
                Item {
                    width: 10
                    height: 10
                    Rectangle { width: 5; height: 5; color: "red" }
                }
            }
        }
    }

    FastGrid {
        objectName: "broken"
        x: 300
        y: 20
        width: 50
        height: 50
        delegate: Component { QtObject {} }
    }
}
