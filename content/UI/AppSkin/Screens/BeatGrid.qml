import QtQuick 2.15
import VEXA 1.0
import "../Controls"

// The arranger's grid: one bar of beat lines as a cell, stamped over the
// visible area by a FastGrid (one delegate however many bars show).
FastGrid {
    id: grid

    property real barWidth: 80
    property int beatsPerBar: 4
    property real laneHeight: 60
    /// The colour of the bar and lane lines.
    readonly property color lineColour: Theme.gridLine

    delegate: Component {
        Item {
            width: grid.barWidth
            height: grid.laneHeight
            Rectangle { width: 1; height: parent.height; color: grid.lineColour }
            Rectangle { y: parent.height - 1; width: parent.width; height: 1; color: grid.lineColour }
            Repeater {
                model: Math.max(0, grid.beatsPerBar - 1)
                Rectangle {
                    x: (index + 1) * grid.barWidth / grid.beatsPerBar
                    width: 1
                    height: parent.height
                    color: Theme.gridBeat
                }
            }
        }
    }
    onBarWidthChanged: dirty = true
    onBeatsPerBarChanged: dirty = true
}
