import QtQuick 2.15
import "../Controls"

// The update check's notice, a strip along the bottom of the window: it
// shows while a check asks the update server, and afterwards the check's
// status ("/Client/AutoUpdate/UpdateStatusInfo") until closed, or for a few
// seconds when nothing new was found. With a newer version it offers
// "Download" (the download page in the browser) and "Skip" (that version
// is ignored from now on); while a check runs, "Cancel". A check that could
// not ask (no update list set up) shows nothing.
Panel {
    id: notice
    objectName: "updateNotice"

    readonly property QtObject inProgress: States.offering(States.handle("/Client/AutoUpdate/UpdateInProgress"), "state")
    readonly property QtObject available: States.offering(States.handle("/Client/AutoUpdate/UpdateAvailable"), "state")
    readonly property QtObject status: States.handle("/Client/AutoUpdate/UpdateStatusInfo")
    readonly property bool checking: inProgress !== null && inProgress.state === true
    readonly property bool offered: available !== null && available.state === true
    /// Shown since a check began, until closed (or hidden after a while
    /// when nothing is offered).
    property bool shown: false

    function trigger(name) {
        const t = States.offering(States.handle("/Client/AutoUpdate/" + name), "state")
        if (t)
            t.state = true
    }

    visible: shown
    raised: true
    height: Theme.buttonHeight + 2 * Theme.padding

    onCheckingChanged: {
        if (checking) {
            shown = true
            hideLater.stop()
        } else if (!offered) {
            hideLater.restart()
        }
    }
    onOfferedChanged: {
        if (offered)
            hideLater.stop()
        else if (shown && !checking)
            hideLater.restart()
    }

    Timer {
        id: hideLater
        interval: 6000
        onTriggered: if (!notice.offered && !notice.checking) notice.shown = false
    }

    Row {
        anchors { fill: parent; margins: Theme.padding }
        spacing: Theme.spacing

        Label {
            objectName: "updateStatus"
            height: Theme.buttonHeight
            width: parent.width - buttons.width - Theme.spacing
            text: States.text(notice.status, "")
        }
        Row {
            id: buttons
            spacing: Theme.spacing
            Button {
                objectName: "updateCancel"
                visible: notice.checking
                text: qsTr("Cancel")
                onClicked: notice.trigger("CancelUpdate")
            }
            Button {
                objectName: "updateDownload"
                visible: notice.offered && !notice.checking
                text: qsTr("Download Now")
                onClicked: notice.trigger("DownloadUpdate")
            }
            Button {
                objectName: "updateSkip"
                visible: notice.offered && !notice.checking
                text: qsTr("Skip")
                onClicked: notice.trigger("SkipUpdate")
            }
            Button {
                objectName: "updateClose"
                visible: !notice.checking
                text: qsTr("Close")
                onClicked: notice.shown = false
            }
        }
    }
}
