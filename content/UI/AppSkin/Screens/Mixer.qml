import QtQuick 2.15
import "../Controls"

// The mixer: one strip per entry of "/Client/Mixer/Channels", in its order,
// and the master channel's strip at the right end. The strips scroll across
// (the bar below them, or the wheel over it) when they need more room than
// the panel has; the master strip always shows. A click on a strip makes its
// instrument the current one.
Panel {
    id: mixer

    readonly property var channelIds: States.entries(States.handle("/Client/Mixer/Channels"))

    title: "Mixer"

    ListView {
        id: strips
        objectName: "mixer"
        anchors { left: parent.left; right: master.left; top: parent.top; bottom: scroll.top; margins: Theme.padding; topMargin: 0 }
        anchors.bottomMargin: scroll.visible ? Theme.spacing : 0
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

    ScrollBar {
        id: scroll
        objectName: "mixerScroll"
        horizontal: true
        flickable: strips
        anchors { left: strips.left; right: strips.right; bottom: parent.bottom; bottomMargin: Theme.padding }
        height: visible ? Theme.scrollBarWidth : 0
        accessibleName: "Scroll the mixer's channels"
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
