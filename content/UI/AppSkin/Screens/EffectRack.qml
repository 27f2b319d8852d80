import QtQuick 2.15
import VEXA 1.0
import "../Controls"

// The insert effects of the current instrument's channel ("/Client/Mixer/
// CurrentStandardMixerChannelID"), in slot order, and the effect library
// ("fxBrowserModel"), whose entries a click adds to that channel after its
// last effect. Each effect shows its parameters (the states its DSP node
// publishes) as knobs, menus and switches with their values, a switch that
// turns it on and off (the slot's bypass) and a button that takes it out.
// Each change is one undo step of the effects controller. The effects and
// the library scroll when they need more room than the view has.
Panel {
    id: rack

    readonly property string channelId: States.currentChannel
    readonly property bool hasChannel: channelId !== "" && channelId !== "Preview"
    /// The effect slots of the channel, 2 to 7.
    readonly property var slots: [2, 3, 4, 5, 6, 7]
    readonly property int effectCount: {
        let n = 0
        for (let i = 0; hasChannel && i < slots.length; ++i)
            if (States.text(States.channel(channelId, "Instrument" + slots[i]), "") !== "")
                ++n
        return n
    }

    title: hasChannel && States.currentInstrumentName !== "" ? "Effects on " + States.currentInstrumentName
                                                             : "Effects"

    Label {
        id: hint
        objectName: "effectsHint"
        anchors { left: parent.left; right: library.left; top: parent.top; margins: Theme.padding }
        height: Theme.buttonHeight
        dim: true
        text: "On this instrument"
    }

    Flickable {
        id: effectsView
        objectName: "channelEffects"
        anchors {
            left: parent.left; right: effectsScroll.left; top: hint.bottom; bottom: parent.bottom
            leftMargin: Theme.padding; rightMargin: Theme.spacing; bottomMargin: Theme.padding
        }
        clip: true
        contentHeight: column.height
        boundsBehavior: Flickable.StopAtBounds

        Column {
            id: column
            width: effectsView.width
            spacing: Theme.spacing

            Repeater {
                model: rack.hasChannel ? rack.slots : []
                delegate: EffectSlot {
                    width: column.width
                    channelId: rack.channelId
                    slot: modelData
                }
            }
        }
    }
    ScrollBar {
        id: effectsScroll
        objectName: "effectsScroll"
        flickable: effectsView
        anchors { right: library.left; top: effectsView.top; bottom: effectsView.bottom; rightMargin: Theme.padding }
        width: visible ? Theme.scrollBarWidth : 0
        accessibleName: "Scroll the effects"
    }

    Label {
        id: libraryTitle
        anchors { left: library.left; right: library.right; top: parent.top; topMargin: Theme.padding }
        height: Theme.buttonHeight
        dim: true
        text: "Library: click to add"
    }
    ListView {
        id: library
        objectName: "effectLibrary"
        anchors { right: libraryScroll.left; top: libraryTitle.bottom; bottom: parent.bottom; margins: Theme.padding }
        anchors.rightMargin: Theme.spacing
        width: Math.max(Theme.sidebarWidth, parent.width / 3)
        clip: true
        spacing: 2
        boundsBehavior: Flickable.StopAtBounds
        model: BrowserListModel {
            browser: typeof fxBrowserModel !== "undefined" ? fxBrowserModel : null
            patchesOnly: true
        }
        delegate: ListRow {
            objectName: "effect:" + model.name
            width: library.width
            title: model.name
            subtitle: "Add to the instrument"
            enabled: rack.hasChannel
            toolTip: "Add " + model.name + " after the instrument's last effect"
            onClicked: States.write("/Client/Instruments/CreateEffectWithPath", model.source)
        }
    }
    states: [
        State {
            name: "NO_INSTRUMENT"
            when: !rack.hasChannel
            PropertyChanges { target: hint; text: "Choose an instrument: click its row or its mixer strip" }
        },
        State {
            name: "NO_EFFECTS"
            when: rack.effectCount === 0
            PropertyChanges { target: hint; text: "No effects yet: add one from the library" }
        }
    ]

    ScrollBar {
        id: libraryScroll
        objectName: "effectLibraryScroll"
        flickable: library
        anchors { right: parent.right; top: library.top; bottom: library.bottom; rightMargin: Theme.padding }
        width: visible ? Theme.scrollBarWidth : 0
        accessibleName: "Scroll the effect library"
    }
}
