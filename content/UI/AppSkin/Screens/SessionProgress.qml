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
// has run ("sessionProgressTime", counted from the dialog's start: an open
// after a close is one operation under one dialog). Meanwhile the window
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
    /// Whole seconds since the dialog showed.
    property int seconds: 0

    visible: shown
    color: told ? Theme.overlay : "transparent"
    onToldChanged: seconds = 0

    Timer {
        interval: 1000
        repeat: true
        running: work.told
        onTriggered: ++work.seconds
    }

    Panel {
        id: panel
        objectName: "sessionProgressPanel"
        visible: work.told
        raised: true
        anchors.centerIn: parent
        width: Math.min(parent.width - 4 * Theme.padding, 480)
        height: titleHeight + column.implicitHeight + 4 * Theme.padding
        title: work.importing ? qsTr("Importing audio") : work.opening ? qsTr("Opening a song")
                              : work.closing ? qsTr("Closing a song") : qsTr("Saving")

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
                    text: work.opening ? qsTr("The window takes no input until the song is open. Ctrl+Q stops and quits.")
                        : work.closing ? qsTr("The window takes no input until the song is closed. Ctrl+Q stops and quits.")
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
