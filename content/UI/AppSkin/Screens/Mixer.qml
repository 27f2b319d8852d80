import QtQuick 2.15
import "../Controls"

// The mixer: one strip per entry of "/Client/Mixer/Channels", in its order,
// and the master channel's strip at the right end.
Panel {
    id: mixer

    readonly property var channelIds: States.entries(States.handle("/Client/Mixer/Channels"))

    title: "Mixer"

    ListView {
        id: strips
        objectName: "mixer"
        anchors { left: parent.left; right: master.left; top: parent.top; bottom: parent.bottom; margins: Theme.padding; topMargin: 0 }
        orientation: ListView.Horizontal
        spacing: 3
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        model: mixer.channelIds
        delegate: MixerStrip {
            channelId: modelData
            width: Theme.stripWidth
            height: strips.height
        }
    }

    MixerStrip {
        id: master
        channelId: "Master"
        anchors { right: parent.right; top: parent.top; bottom: parent.bottom; margins: Theme.padding; topMargin: 0 }
        width: Theme.stripWidth
    }

    Label {
        anchors.centerIn: strips
        visible: strips.count === 0
        dim: true
        text: "No channels yet: create an instrument"
    }
}
