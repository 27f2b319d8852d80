import QtQuick 2.15
import "../Controls"

// An export's progress, a strip along the bottom of the window while a
// bounce or an export by instrument runs: what is being written
// ("/Client/BounceController/ProgressText"), how far the current file is
// ("Progress", 0..1) and "Abort", which ends it and lets the file being
// written go (its name keeps what it held). Failures are the bounce
// controller's to tell.
Panel {
    id: progress
    objectName: "exportProgress"

    readonly property QtObject bouncing: States.offering(States.handle("/Client/BounceController/IsBouncing"), "state")
    readonly property QtObject exporting:
        States.offering(States.handle("/Client/BounceController/IsExportingByInstrument"), "state")
    readonly property QtObject fraction: States.offering(States.handle("/Client/BounceController/Progress"), "value")
    readonly property bool running: (bouncing !== null && bouncing.state === true)
                                    || (exporting !== null && exporting.state === true)

    visible: running
    raised: true
    height: Theme.buttonHeight + 2 * Theme.padding

    Row {
        anchors { fill: parent; margins: Theme.padding }
        spacing: Theme.spacing

        Label {
            objectName: "exportProgressText"
            height: Theme.buttonHeight
            width: parent.width - bar.width - abort.width - 2 * Theme.spacing
            text: States.text(States.handle("/Client/BounceController/ProgressText"), "")
        }
        ProgressBar {
            id: bar
            objectName: "exportProgressBar"
            fillName: "exportProgressFill"
            anchors.verticalCenter: parent.verticalCenter
            width: 160
            height: Theme.meterWidth * 2
            fraction: progress.fraction ? progress.fraction.value : 0
        }
        Button {
            id: abort
            objectName: "exportAbort"
            text: qsTr("Abort")
            toolTip: "Stop the export and delete the file being written"
            onClicked: {
                const name = progress.exporting && progress.exporting.state === true ? "AbortExportByInstrument"
                                                                                    : "AbortBouncing"
                const t = States.offering(States.handle("/Client/BounceController/" + name), "state")
                if (t)
                    t.state = true
            }
        }
    }
}
