import QtQuick 2.15
import VEXA 1.0
import "../Screens"

// The song arranger on its own: over the main scene's arranger model when
// it is loaded there, else over a model of its own.
Item {
    id: page
    objectName: "arrangerPage"
    width: 800
    height: 480

    readonly property QtObject sharedModel: typeof arrangerModel !== "undefined" ? arrangerModel : null
    property QtObject ownModel: null

    Component {
        id: modelMaker
        SongArrangerSceneModel {}
    }

    Component.onCompleted: {
        if (!sharedModel)
            ownModel = modelMaker.createObject(page, { vexa: VEXA })
    }

    Arranger {
        objectName: "arranger"
        anchors.fill: parent
        sceneModel: page.sharedModel ? page.sharedModel : page.ownModel
    }
}
