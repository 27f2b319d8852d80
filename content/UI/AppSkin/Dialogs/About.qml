import QtQuick 2.15
import "../Controls"

// Help > About, a pop-up of its own centred over the window ("GUI" is the
// pop-up, "VEXA" the service object) while "/Client/GUI/ShowAboutDialog"
// is on; Close turns the state off and closes it.
Panel {
    id: about
    objectName: "aboutDialog"

    readonly property QtObject shown: typeof VEXA !== "undefined" && VEXA
                                      ? VEXA.getProperty("/Client/GUI/ShowAboutDialog") : null

    raised: true
    title: "About"

    Label {
        id: name
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: Theme.padding * 2 }
        text: "varnel"
        color: Theme.accent
        font.pixelSize: 22
        font.bold: true
        font.letterSpacing: 2
    }
    Label {
        anchors { left: parent.left; right: parent.right; top: name.bottom; margins: Theme.padding * 2 }
        dim: true
        wrapMode: Text.WordWrap
        text: "Make music with instruments, clips and a mixer."
    }
    Button {
        objectName: "aboutClose"
        anchors { right: parent.right; bottom: parent.bottom; margins: Theme.padding * 2 }
        width: 100
        text: "Close"
        onClicked: {
            if (about.shown && about.shown.translator)
                about.shown.translator.state = false
            GUI.close()
        }
    }

    Component.onCompleted: GUI.resize(380, 200)
}
