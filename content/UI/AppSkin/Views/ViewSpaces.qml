import QtQuick 2.15
import "../Screens"

// The page of the current view space: 0 Choose, 1 Shape, 2 Play, 3 Edit,
// 4 Share, one file each in this folder; nothing for another value.
Item {
    id: spaces

    readonly property var pages: ["ChooseView.qml", "ShapeView.qml", "PlayView.qml", "EditView.qml", "ShareView.qml"]
    readonly property QtObject viewSpace: States.handle("/Client/GUI/ViewSpace")
    readonly property int current: States.offering(viewSpace, "value") ? viewSpace.translator.value : -1

    Loader {
        id: page
        objectName: "viewSpacePage"
        anchors.fill: parent
        source: spaces.current >= 0 && spaces.current < spaces.pages.length ? spaces.pages[spaces.current] : ""
    }
}
