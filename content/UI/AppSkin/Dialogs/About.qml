import QtQuick 2.15
import "../Controls"

// Help > About, a pop-up of its own centred over the window ("GUI" is the
// pop-up, "VEXA" the service object) while "/Client/GUI/ShowAboutDialog"
// is on: the program's name and version. Close, or Escape, turns the state
// off and closes it.
Panel {
    id: about
    objectName: "aboutDialog"

    readonly property QtObject shown: typeof VEXA !== "undefined" && VEXA
                                      ? VEXA.getProperty("/Client/GUI/ShowAboutDialog") : null
    readonly property string version: typeof VEXA !== "undefined" && VEXA ? VEXA.getVersionString() : ""

    function close() {
        if (about.shown && about.shown.translator)
            about.shown.translator.state = false
        GUI.close()
    }

    raised: true
    title: "About"
    focus: true
    Keys.onEscapePressed: close()

    Label {
        id: name
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: Theme.padding * 2 }
        text: "varnel"
        color: Theme.accent
        font.pixelSize: Theme.headlineFontSize
        font.bold: true
        font.letterSpacing: Theme.wordmarkLetterSpacing
    }
    Label {
        id: versionLine
        objectName: "aboutVersion"
        anchors { left: parent.left; right: parent.right; top: name.bottom; margins: Theme.padding * 2 }
        text: "Version " + about.version
    }
    Label {
        id: blurb
        anchors { left: parent.left; right: parent.right; top: versionLine.bottom; margins: Theme.padding * 2 }
        dim: true
        text: "Make music with instruments, clips and a mixer."
    }
    Button {
        id: closeButton
        objectName: "aboutClose"
        anchors { right: parent.right; bottom: parent.bottom; margins: Theme.padding * 2 }
        width: Theme.dialogButtonWidth
        text: "Close"
        onClicked: about.close()
    }

    Component.onCompleted: {
        GUI.resize(Theme.dialogButtonWidth * 3 + Theme.padding * 4,
                   titleHeight + name.implicitHeight + versionLine.implicitHeight + blurb.implicitHeight
                   + Theme.buttonHeight + Theme.padding * 10)
        forceActiveFocus()
    }
}
