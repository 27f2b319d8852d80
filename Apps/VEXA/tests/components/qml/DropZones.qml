import QtQuick 2.15
import VEXA 1.0

// Two drop zones side by side: one asks its content about text drags, the
// other has no checkAcceptText.
Rectangle {
    width: 400
    height: 200
    color: "black"

    DropZone {
        objectName: "asking"
        x: 0
        width: 200
        height: 200
        supportedFileTypes: ["*.wav"]
        property var asked: []

        function checkAcceptText(text) {
            asked = asked.concat([text])
            return text === "take me"
        }
    }

    DropZone {
        objectName: "plain"
        x: 200
        width: 200
        height: 200
        supportedFileTypes: ["*.wav"]
    }
}
