import QtQuick 2.15

// Pressed items for the pop-ups, on a page 600 x 400.
Rectangle {
    width: 600
    height: 400
    color: "black"

    Rectangle {
        objectName: "button"
        x: 150; y: 100; width: 80; height: 20
        color: "gray"
        property int pointerOffset: 0
        property int verticalOffset: 4
        property bool opened: true
    }
    Rectangle {
        objectName: "narrow"
        x: 150; y: 100; width: 79; height: 20
        color: "gray"
    }
    Rectangle {
        id: combo
        objectName: "combo"
        x: 300; y: 50; width: 100; height: 24
        color: "gray"
        property int pointerOffset: 10
        property int verticalMenuOffset: 2
        property int maxMenuHeight: 150
        property url delegateQmlPath: Qt.resolvedUrl("Skin/Dialogs/ComboMenu.qml")
        property string contentAlignment: "left"
        property int selectedIndex: -1
        property bool itemClicked: false
        property bool opened: true
        property bool clickedWhenIndexSet: true
        onSelectedIndexChanged: clickedWhenIndexSet = itemClicked
    }
    Rectangle {
        objectName: "unlimited"
        x: 300; y: 50; width: 100; height: 24
        property int maxMenuHeight: -1
    }
    Rectangle {
        objectName: "bare"
        x: 300; y: 50; width: 100; height: 24
    }
}
