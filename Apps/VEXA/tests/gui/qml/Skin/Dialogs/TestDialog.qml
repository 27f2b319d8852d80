import QtQuick 2.15

// A pop-up that sizes itself when it is ready, as the content's do.
Rectangle {
    objectName: "testDialog"
    color: "orange"
    property bool hasService: typeof VEXA !== "undefined" && VEXA !== null
    Component.onCompleted: GUI.resize(200, 100)
}
