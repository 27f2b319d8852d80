import QtQuick 2.15
import Effects 1.0
import "../Controls"

// One mixer channel, "/Client/Mixer/<channelId>": its name (else its
// instrument's), pan, mute, solo, the volume fader with the two level
// meters, and the volume as text. A channel without states shows "-" and
// says so once. A click on the strip (beside its controls) makes its
// instrument the current one; the current instrument's strip is marked.
Panel {
    id: strip

    property string channelId: ""

    readonly property QtObject nameState: States.channel(channelId, "Name")
    readonly property bool hasStates: States.offering(nameState, "string") !== null
    readonly property string instrumentId: States.text(States.channel(channelId, "Instrument1"), "")
    readonly property string title: {
        if (!hasStates)
            return "-"
        const own = States.text(nameState, "")
        return own !== "" ? own : States.text(States.instrument(instrumentId, "DisplayName"), channelId)
    }

    readonly property QtObject muteSwitch: States.offering(States.channel(channelId, "Mute"), "state")
    readonly property bool muted: muteSwitch !== null && muteSwitch.state === true
    readonly property bool current: channelId !== "" && channelId === States.currentChannel

    objectName: "strip:" + channelId
    raised: true
    activeFocusOnTab: instrumentId !== ""

    Accessible.role: Accessible.ListItem
    Accessible.name: "Channel " + title
    Accessible.selectable: instrumentId !== ""
    Accessible.selected: current
    Accessible.onPressAction: States.choose(instrumentId)
    Keys.onSpacePressed: States.choose(instrumentId)
    Keys.onReturnPressed: States.choose(instrumentId)

    states: State {
        name: "CURRENT"
        when: strip.current
        PropertyChanges { target: strip; border.color: Theme.accent; border.width: 2 }
    }

    // Under the controls: a click beside them picks the instrument.
    Item {
        objectName: "pick:" + strip.channelId
        anchors.fill: parent
        MouseArea {
            anchors.fill: parent
            enabled: strip.instrumentId !== ""
            onClicked: States.choose(strip.instrumentId)
        }
    }
    FocusRing {
        anchors.margins: 0
    }

    // Told once the list has settled: a channel's states may come a moment
    // after its entry (a restore builds the node after the list).
    Timer {
        interval: 0
        running: true
        onTriggered: {
            if (!strip.hasStates)
                console.warn("Mixer channel \"" + strip.channelId + "\" has no states")
        }
    }

    Swatch {
        id: colourBar
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: 3 }
        height: 4
        colourName: States.text(States.instrument(strip.instrumentId, "Color"), "")
    }

    Label {
        id: name
        objectName: "name:" + strip.channelId
        anchors { left: parent.left; right: parent.right; top: colourBar.bottom; margins: 4 }
        height: 20
        horizontalAlignment: Text.AlignHCenter
        small: true
        // Shortened in the middle: the number that tells two instruments of
        // one sound apart ("Grand Piano 2") stays in sight.
        elide: Text.ElideMiddle
        text: strip.title
    }

    Knob {
        id: pan
        objectName: "pan:" + strip.channelId
        anchors { horizontalCenter: parent.horizontalCenter; top: name.bottom; topMargin: 4 }
        handle: States.channel(strip.channelId, "Pan")
        toolTip: "Pan of " + strip.title
    }

    Row {
        id: switches
        anchors { horizontalCenter: parent.horizontalCenter; top: pan.bottom; topMargin: Theme.spacing }
        spacing: 4
        Toggle {
            objectName: "mute:" + strip.channelId
            text: "M"
            width: Theme.iconButtonWidth - 2
            litColor: Theme.mute
            handle: States.channel(strip.channelId, "Mute")
            toolTip: "Mute " + strip.title
        }
        Toggle {
            objectName: "solo:" + strip.channelId
            text: "S"
            width: Theme.iconButtonWidth - 2
            litColor: Theme.solo
            handle: States.channel(strip.channelId, "Solo")
            toolTip: "Solo " + strip.title
        }
    }

    Label {
        id: level
        objectName: "volumeText:" + strip.channelId
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom; margins: 4 }
        height: 18
        horizontalAlignment: Text.AlignHCenter
        dim: true
        small: true
        text: States.text(States.channel(strip.channelId, "Volume"), "-")
    }

    // The fader and the meters of a muted channel show faded: it is heard
    // at none of that level.
    Row {
        layer.enabled: strip.muted && GraphicsInfo.api !== GraphicsInfo.Software
        layer.effect: Opacity { amount: Theme.mutedLevel }
        anchors {
            horizontalCenter: parent.horizontalCenter
            top: switches.bottom; bottom: level.top
            topMargin: Theme.padding; bottomMargin: 4
        }
        spacing: 4
        Fader {
            objectName: "volume:" + strip.channelId
            height: parent.height
            handle: States.channel(strip.channelId, "Volume")
            toolTip: "Volume of " + strip.title
        }
        Meter {
            objectName: "meterLeft:" + strip.channelId
            height: parent.height
            handle: States.channel(strip.channelId, "VolumeLeft")
        }
        Meter {
            objectName: "meterRight:" + strip.channelId
            height: parent.height
            handle: States.channel(strip.channelId, "VolumeRight")
        }
    }
}
