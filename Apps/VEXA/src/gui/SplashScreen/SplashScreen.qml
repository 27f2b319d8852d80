import QtQuick 2.15
import VEXA 1.0

// The splash scene, drawn entirely here: a night-blue field with a row of
// level bars, the program's name, the start's current step in the lower
// left and a thin line along the bottom edge that follows the progress.
// "GUI" is the splash window; setup() places and shows it at this size.
Rectangle {
    id: root
    objectName: "splashScene"
    width: 600
    height: 400
    gradient: Gradient {
        GradientStop { position: 0.0; color: "#141b33" }
        GradientStop { position: 0.65; color: "#10283d" }
        GradientStop { position: 1.0; color: "#0a3340" }
    }

    readonly property color accent: "#3ec9b6"

    // A meter caught mid-phrase: bar heights from two slow waves.
    Row {
        id: bars
        x: (root.width - width) / 2
        y: 70
        height: 130
        spacing: 5
        Repeater {
            model: 36
            Rectangle {
                readonly property real level: 0.18 + 0.82 * Math.abs(Math.sin(index * 0.47) * Math.cos(index * 0.13 + 0.4))
                width: 9
                height: bars.height * level
                y: bars.height - height
                radius: 2
                opacity: 0.35 + 0.65 * level
                gradient: Gradient {
                    GradientStop { position: 0.0; color: root.accent }
                    GradientStop { position: 1.0; color: "#1f5f8b" }
                }
            }
        }
    }

    // The bars' reflection on the floor.
    Rectangle {
        x: bars.x
        y: bars.y + bars.height + 3
        width: bars.width
        height: 2
        color: root.accent
        opacity: 0.5
    }

    Text {
        objectName: "maker"
        x: bars.x
        y: 228
        text: "QEL SOUND LABS"
        color: "#8fb3c9"
        font.pixelSize: 13
        font.letterSpacing: 4
    }

    Text {
        objectName: "title"
        x: bars.x - 3
        y: 244
        text: "Varnel"
        color: "#f2f6fa"
        font.pixelSize: 60
        font.bold: true
    }

    Text {
        objectName: "statusText"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 20
        text: GUI ? GUI.statusMsg : ""
        color: "lightgray"
        font.pointSize: 10
        font.bold: true
        elide: Text.ElideRight
    }

    Rectangle {
        objectName: "progressLine"
        anchors.left: parent.left
        anchors.bottom: parent.bottom
        height: 3
        width: root.width * (GUI ? GUI.progress : 0)
        color: root.accent
    }

    Component.onCompleted: GUI.setup(width, height)
}
