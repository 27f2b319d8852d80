import QtQuick 2.15
import VEXA 1.0
import "../Controls"

// Where audio files dropped from the desktop become audio clips: each WAV
// file dropped here is imported into the session ("ImportAudioFile"), which
// copies it into the session's audio folder and gives the arranger a clip
// of it. Over an arranger (`sceneModel` set) the clip lands in the cell the
// file was dropped on. A marker shows while a drag it takes is over it.
DropZone {
    id: zone

    /// The file types taken.
    supportedFileTypes: ["*.wav"]
    /// The arranger's scene model (not owned), or null for a plain import.
    property QtObject sceneModel: null
    /// Pixels per scene unit of the arranger.
    property real unit: 1
    /// A drag this zone takes is over it.
    property bool dragging: false

    onDragEnter: dragging = true
    onDragLeave: dragging = false
    onFileDropped: {
        dragging = false
        if (sceneModel) {
            sceneModel.importAudioAt(fileName, dropPosition.x / unit, dropPosition.y / unit)
            return
        }
        const h = States.handle("/Client/SessionFileManager/ImportAudioFile")
        if (h && h.translator)
            h.translator.string = fileName
    }

    DropMarker {
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
        visible: zone.dragging
    }
}
