import QtQuick 2.15
import Effects 1.0
import "../Controls"

// The home page over the whole window while "/Client/GUI/ShowHomeDialog"
// is on (at start, and from View > Home): the window keeps its keys for it
// meanwhile, so it must be seen and closed. It greets, offers the devices,
// opens the demo song and lets the user start.
Overlay {
    id: home

    readonly property QtObject shownState: States.handle("/Client/GUI/ShowHomeDialog")
    readonly property QtObject shownSwitch: States.offering(shownState, "state")
    readonly property QtObject loadState: States.handle("/Client/Session/Load")
    readonly property string demoSong: "vfs:/DemoSongs/Lantern/Lantern.vns"

    visible: shownSwitch !== null && shownSwitch.state === true

    // The page stands off the blurred desk on a shadow of its own.
    DropShadow {
        anchors.fill: homePanel
        source: homePanel
        visible: home.blurred
        blurRadius: Theme.shadowRadius
        offset: Qt.point(0, Theme.shadowDrop)
    }

    Panel {
        id: homePanel
        objectName: "homePanel"
        anchors.centerIn: parent
        width: 460
        height: 220 + (devices.visible ? devices.height + Theme.padding * 2 : 0)
        raised: true
        title: "Home"

        Label {
            id: greeting
            anchors { left: parent.left; right: parent.right; top: parent.top; margins: Theme.padding * 2 }
            text: "Welcome to Varnel"
            font.pixelSize: 20
        }
        Label {
            anchors { left: parent.left; right: parent.right; top: greeting.bottom; margins: Theme.padding * 2 }
            dim: true
            wrapMode: Text.WordWrap
            text: "Create an instrument, play it and mix it below."
        }
        DevicePage {
            id: devices
            objectName: "devicePage"
            visible: showDevices.lit
            anchors { left: parent.left; right: parent.right; bottom: showDevices.top; margins: Theme.padding * 2 }
        }
        Button {
            id: showDevices
            objectName: "homeDevices"
            anchors { left: parent.left; bottom: parent.bottom; margins: Theme.padding * 2 }
            width: 120
            text: "Devices"
            toolTip: "Sound card, MIDI input and keyboard controller"
            onClicked: lit = !lit
        }
        Button {
            objectName: "homeDemo"
            anchors { right: startButton.left; bottom: parent.bottom; margins: Theme.padding * 2 }
            width: 120
            text: "Demo song"
            toolTip: "Open the demo song, then press play"
            enabled: home.loadState !== null && home.loadState.translator !== null
            onClicked: {
                // The session controller opens what is written here.
                home.loadState.translator.string = home.demoSong
                if (home.shownSwitch)
                    home.shownSwitch.state = false
            }
        }
        Button {
            id: startButton
            objectName: "homeStart"
            anchors { right: parent.right; bottom: parent.bottom; margins: Theme.padding * 2 }
            width: 120
            text: "Start"
            lit: true
            toolTip: "Close the home page"
            onClicked: {
                if (home.shownSwitch)
                    home.shownSwitch.state = false
            }
        }
    }
}
