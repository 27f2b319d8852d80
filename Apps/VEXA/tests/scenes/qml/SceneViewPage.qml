import QtQuick 2.15
import VEXA 1.0

// A scene model ("gridModel", set by the test) in a scrolling frame: one
// green box per model item near the visible area, on black. Every delegate
// counts itself in "made".
Rectangle {
    id: page
    width: 400
    height: 300
    color: "black"

    property int made: 0

    Flickable {
        id: frame
        objectName: "frame"
        anchors.fill: parent
        clip: true
        contentWidth: view.width
        contentHeight: view.height
        boundsBehavior: Flickable.StopAtBounds

        DeclarativeSceneView {
            id: view
            objectName: "view"
            width: 4000
            height: 1500
            model: gridModel
            delegate: Rectangle {
                x: modelItem ? modelItem.x : 0
                y: modelItem ? modelItem.y : 0
                width: modelItem ? modelItem.width : 0
                height: modelItem ? modelItem.height : 0
                color: "#2e8b57"
                Component.onCompleted: page.made++
            }
        }
    }
}
