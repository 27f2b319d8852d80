import QtQuick 2.15
import "../Controls"

// The progress dialog over the whole window while a song is closed, read or
// written (the session controller's "showProgressDialog": a close, New, an
// open, which begins with the close of the song before, a save, the copy of
// a saved song's audio files) or an audio file is imported (while
// "/Client/SessionFileManager/ImportProgress" is above 0): its title says
// which (a close titled as such until the open after it begins), what goes
// on ("sessionProgressText", the controller's `progressStatus`), how far it
// is ("sessionProgressBar", "sessionProgressPercent") and for how long it
// has run ("sessionProgressTime", the time since the dialog showed: an open
// after a close is one operation under one dialog). The title names the
// step the dialog showed for, or the one that followed it under the same
// dialog (a close, then its open), never another: the flags that say a close
// or an open runs go off a moment before the dialog does. Meanwhile the window
// takes no input but through it: the main scene below is disabled, the
// mouse and the wheel stop here, and the menus' entries are off, but for
// Quit (Ctrl+Q): while a song closes or opens it stops that and ends the
// program; while a song is saved it ends the program once the song is.
// While the controller is busy without the dialog only the mouse stops
// here.
Overlay {
    id: work
    objectName: "sessionProgress"

    readonly property QtObject session: typeof sessionController !== "undefined" ? sessionController : null
    readonly property QtObject importState:
        States.offering(States.handle("/Client/SessionFileManager/ImportProgress"), "value")
    readonly property bool importing: importState !== null && importState.value > 0
    /// The dialog shows.
    readonly property bool told: importing || (session !== null && session.showProgressDialog)
    /// The window takes no input.
    readonly property bool shown: told || (session !== null && session.busy)
    readonly property bool opening: session !== null && session.isLoadingSession
    readonly property bool closing: session !== null && session.isClosingSession
    readonly property real fraction: Math.max(0, Math.min(1, importing ? importState.value
                                                                         : session !== null ? session.progress : 0))
    /// The step the dialog shows: "import", "open", "close" or "save".
    property string step: ""
    /// When the dialog showed (ms since the epoch), and the whole seconds
    /// since: read off the clock at each tick, so that ticks a busy machine
    /// delays or drops never put it behind.
    property double shownAt: 0
    property int seconds: 0

    function stepNow() {
        return importing ? "import" : opening ? "open" : closing ? "close" : "save"
    }

    visible: shown
    color: told ? Theme.overlay : "transparent"
    onToldChanged: {
        shownAt = Date.now()
        seconds = 0
        step = told ? stepNow() : ""
    }
    // A later step under the same dialog names itself; a flag going off
    // before the dialog does names nothing.
    onImportingChanged: if (told && importing) step = "import"
    onOpeningChanged: if (told && opening) step = "open"
    onClosingChanged: if (told && closing) step = "close"

    Timer {
        interval: 250
        repeat: true
        running: work.told
        onTriggered: work.seconds = Math.max(0, Math.floor((Date.now() - work.shownAt) / 1000))
    }

    Panel {
        id: panel
        objectName: "sessionProgressPanel"
        visible: work.told
        raised: true
        anchors.centerIn: parent
        width: Math.min(parent.width - 4 * Theme.padding, 480)
        height: titleHeight + column.implicitHeight + 4 * Theme.padding
        title: work.step === "import" ? qsTr("Importing audio") : work.step === "open" ? qsTr("Opening a song")
                                     : work.step === "close" ? qsTr("Closing a song") : qsTr("Saving")

        Column {
            id: column
            anchors { left: parent.left; right: parent.right; top: parent.top; margins: 2 * Theme.padding }
            spacing: Theme.spacing

            Label {
                objectName: "sessionProgressText"
                width: parent.width
                height: Theme.buttonHeight
                // A song's name is shown as it is written, never as markup.
                textFormat: Text.PlainText
                text: work.importing ? qsTr("Copying the audio file into the song's folder")
                                     : work.session !== null ? work.session.progressStatus : ""
            }
            Row {
                width: parent.width
                spacing: Theme.spacing

                ProgressBar {
                    objectName: "sessionProgressBar"
                    fillName: "sessionProgressFill"
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - percent.width - parent.spacing
                    height: Theme.meterWidth * 3
                    fraction: work.fraction
                }
                Label {
                    id: percent
                    objectName: "sessionProgressPercent"
                    width: 48
                    height: Theme.buttonHeight
                    horizontalAlignment: Text.AlignRight
                    text: Math.floor(work.fraction * 100) + " %"
                }
            }
            Row {
                width: parent.width
                spacing: Theme.spacing

                Label {
                    objectName: "sessionProgressHint"
                    width: parent.width - time.width - parent.spacing
                    height: Theme.buttonHeight
                    dim: true
                    small: true
                    text: work.step === "open" ? qsTr("The window takes no input until the song is open. Ctrl+Q stops and quits.")
                        : work.step === "close" ? qsTr("The window takes no input until the song is closed. Ctrl+Q stops and quits.")
                                                : qsTr("The window takes no input until this is done.")
                }
                Label {
                    id: time
                    objectName: "sessionProgressTime"
                    width: 48
                    height: Theme.buttonHeight
                    dim: true
                    small: true
                    horizontalAlignment: Text.AlignRight
                    text: Math.floor(work.seconds / 60) + ":" + ("0" + work.seconds % 60).slice(-2)
                }
            }
        }
    }
}
