import QtQuick 2.15
import VEXA 1.0
import "../Controls"

// Where audio files dropped from the desktop become audio clips: each WAV
// file dropped here is imported into the session ("ImportAudioFile"), which
// copies it into the session's audio folder and gives the arranger a clip
// of it. A marker shows while a drag it takes is over it.
DropZone {
    id: zone

    /// The file types taken.
    supportedFileTypes: ["*.wav"]
    /// A drag this zone takes is over it.
    property bool dragging: false

    onDragEnter: dragging = true
    onDragLeave: dragging = false
    onFileDropped: {
        dragging = false
        const h = States.handle("/Client/SessionFileManager/ImportAudioFile")
        if (h && h.translator)
            h.translator.string = fileName
    }

    DropMarker {
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
        visible: zone.dragging
    }
}
