import QtQuick 2.15
import Effects 1.0
import "../Controls"

// The home page over the whole window while "/Client/GUI/ShowHomeDialog"
// is on (at start, from View > Home, and for an update check the user asks
// for): the window keeps its keys for it meanwhile, so it must be seen and
// closed; it has the keyboard (Tab walks its controls, Escape closes it).
// It greets, says what the last update check found, offers the devices,
// opens each demo song the content lists ("/Client/Session/DemoSessions":
// Lantern's button "homeDemo" first, every other "homeDemo:<name>") and
// lets the user start.
Overlay {
    id: home

    readonly property QtObject shownState: States.handle("/Client/GUI/ShowHomeDialog")
    readonly property QtObject shownSwitch: States.offering(shownState, "state")
    readonly property QtObject loadState: States.handle("/Client/Session/Load")
    /// The demo song offered first.
    readonly property string demoSong: "vfs:/DemoSongs/Lantern/Lantern.vns"
    /// The demos listed, the first one first: {name, path} each.
    readonly property var demos: {
        const listed = States.entries(States.handle("/Client/Session/DemoSessions"))
        const first = home.demoName(home.demoSong)
        let all = []
        for (let i = 0; i < listed.length; ++i) {
            const entry = { name: home.demoName(listed[i]), path: listed[i] }
            if (entry.name === first)
                all.unshift(entry)
            else
                all.push(entry)
        }
        return all
    }
    readonly property string updateStatus: States.text(States.handle("/Client/AutoUpdate/UpdateStatusInfo"), "")
    /// The page was opened for an update check the user asked for (the
    /// window turns it on flashing then, until it closes): it says what the
    /// check found.
    readonly property bool forUpdates: shownSwitch !== null && shownSwitch.flashing === true

    /// "Harbour" for ".../Harbour/Harbour.vns".
    function demoName(path) {
        const file = path.substring(path.lastIndexOf("/") + 1)
        return file.replace(/\.vns$/i, "")
    }
    function close() {
        if (home.shownSwitch)
            home.shownSwitch.state = false
    }

    visible: shownSwitch !== null && shownSwitch.state === true
    onVisibleChanged: {
        if (!visible)
            return
        // Without a sound card the page opens on the devices, whose notice
        // says to choose the file output.
        if (States.needsOutput)
            showDevices.lit = true
        homePanel.forceActiveFocus()
    }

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
        // The buttons side by side, or the devices, whichever is wider.
        width: Math.max(devices.implicitWidth + Theme.padding * 4,
                        Theme.dialogButtonWidth * (2 + home.demos.length) + Theme.padding * 6
                        + Theme.spacing * home.demos.length)
        height: titleHeight + greeting.height + greetingText.height + Theme.padding * 8 + Theme.buttonHeight
                + (updateLine.visible ? updateLine.height + Theme.padding * 2 : 0)
                + (devices.visible ? devices.height + Theme.padding * 2 : 0)
        raised: true
        title: "Home"
        focus: true
        Keys.onEscapePressed: home.close()

        Label {
            id: greeting
            anchors { left: parent.left; right: parent.right; top: parent.top; margins: Theme.padding * 2 }
            text: "Welcome to Varnel"
            font.pixelSize: Theme.headlineFontSize
        }
        Label {
            id: greetingText
            anchors { left: parent.left; right: parent.right; top: greeting.bottom; margins: Theme.padding * 2 }
            dim: true
            wrapMode: Text.WordWrap
            text: "Create an instrument, play it and mix it below."
        }
        // What the last update check found (a check the user asks for
        // shows this page).
        Label {
            id: updateLine
            objectName: "homeUpdateStatus"
            anchors { left: parent.left; right: parent.right; top: greetingText.bottom; margins: Theme.padding * 2 }
            wrapMode: Text.WordWrap
            visible: home.forUpdates && home.updateStatus !== ""
            text: home.updateStatus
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
            width: Theme.dialogButtonWidth
            text: "Devices"
            checkable: true
            toolTip: "Sound card, MIDI input and keyboard controller"
            onClicked: lit = !lit
        }
        Row {
            id: demoButtons
            objectName: "homeDemos"
            anchors { right: startButton.left; bottom: parent.bottom; margins: Theme.padding * 2 }
            spacing: Theme.spacing

            Repeater {
                model: home.demos
                delegate: Button {
                    objectName: index === 0 && modelData.name === home.demoName(home.demoSong)
                                ? "homeDemo" : "homeDemo:" + modelData.name
                    width: Theme.dialogButtonWidth
                    text: modelData.name + " demo"
                    toolTip: "Open the demo song " + modelData.name + ", then press play"
                    enabled: home.loadState !== null && home.loadState.translator !== null
                    onClicked: {
                        // The session controller opens what is written here.
                        home.loadState.translator.string = modelData.path
                        home.close()
                    }
                }
            }
        }
        Button {
            id: startButton
            objectName: "homeStart"
            anchors { right: parent.right; bottom: parent.bottom; margins: Theme.padding * 2 }
            width: Theme.dialogButtonWidth
            text: "Start"
            lit: true
            toolTip: "Close the home page"
            onClicked: home.close()
        }
    }
}
