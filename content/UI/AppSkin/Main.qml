import QtQuick 2.15
import VEXA 1.0

// The main scene. For now it shows the current view space as the colour of
// a marker in the top-left corner and hosts one page, which the tests (and
// the screens to come) choose through `page`. It makes the content's own
// "SoundComponent" state the View menu writes.
Item {
    id: root
    objectName: "mainScene"
    width: 1024
    height: 800

    /// The page shown below the marker (a URL relative to this file).
    property alias page: pageLoader.source

    readonly property QtObject viewSpace: VEXA ? VEXA.getProperty("/Client/GUI/ViewSpace") : null
    readonly property int viewSpaceValue: viewSpace && viewSpace.translator ? viewSpace.translator.value : -1
    /// One colour per view space: Choose, Shape, Play, Edit, Share.
    readonly property var viewSpaceColours: ["#3a7bd5", "#2e8b57", "#d2691e", "#8a2be2", "#c71585"]

    Component.onCompleted: {
        // Made once per run: a second load of the scene finds it.
        if (VEXA.getProperty("/Client/GUI/Scripted/SoundComponent").translatorType === -1)
            VEXA.createProperty("SoundComponent", false, true, 9)
    }

    Loader {
        id: pageLoader
        objectName: "pageLoader"
        anchors.fill: parent
    }

    Rectangle {
        objectName: "viewSpaceMarker"
        width: 64
        height: 64
        color: root.viewSpaceValue >= 0 && root.viewSpaceValue < root.viewSpaceColours.length
               ? root.viewSpaceColours[root.viewSpaceValue] : "#808080"
    }
}
