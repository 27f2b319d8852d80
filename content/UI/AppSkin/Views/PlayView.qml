import QtQuick 2.15
import "../Screens"

// The Play view: the song arranger over the main scene's arranger model.
Arranger {
    sceneModel: typeof arrangerModel !== "undefined" ? arrangerModel : null
}
