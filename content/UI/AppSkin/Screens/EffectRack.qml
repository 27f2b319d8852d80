import QtQuick 2.15
import "../Controls"

// The insert effects of the current channel ("/Client/Mixer/
// CurrentStandardMixerChannelID"), in slot order, each with a button that
// takes it out; and the effect library ("fxBrowserModel"), whose entries a
// click adds to the channel after its last effect. Each change is one undo
// step of the effects controller.
Panel {
    id: rack

    readonly property QtObject model: typeof fxBrowserModel !== "undefined" ? fxBrowserModel : null
    property int revision: 0
    readonly property string channelId: States.text(States.handle("/Client/Mixer/CurrentStandardMixerChannelID"), "")
    /// Effect slots 2 to 7 of the channel: the ids of the effects in them.
    readonly property var slotHandles: {
        const list = []
        for (let slot = 2; slot <= 7; ++slot)
            list.push(channelId !== "" ? States.channel(channelId, "Instrument" + slot) : null)
        return list
    }
    /// Every effect of the library, category by category: {name, source}.
    readonly property var library: {
        const list = []
        if (!model || revision < 0)
            return list
        const categories = model.count(null)
        for (let c = 0; c < categories; ++c)
            for (let g = 0; g < model.count([c]); ++g)
                for (let p = 0; p < model.count([c, g]); ++p)
                    list.push({ name: model.item([c, g, p], "name"), source: model.item([c, g, p], "source") })
        return list
    }

    function write(path, text) {
        const t = States.offering(States.handle(path), "string")
        if (t)
            t.string = text
    }

    title: "Effects"

    Connections {
        target: rack.model
        function onModelReset() { rack.revision++ }
    }

    Row {
        anchors.fill: parent
        anchors.margins: Theme.padding
        spacing: Theme.spacing * 2

        Column {
            id: inserts
            objectName: "channelEffects"
            width: (parent.width - parent.spacing) / 2
            spacing: 2

            Label {
                text: rack.channelId !== "" ? "On this channel" : "No channel chosen"
                dim: true
                height: Theme.buttonHeight
            }
            Repeater {
                model: rack.slotHandles
                Item {
                    readonly property string effectId: States.text(modelData, "")
                    readonly property string name: States.text(States.instrument(effectId, "DisplayName"), effectId)
                    objectName: "insert:" + name
                    visible: effectId !== ""
                    width: inserts.width
                    height: visible ? Theme.rowHeight : 0

                    ListRow {
                        objectName: "insertRow:" + parent.name
                        anchors { left: parent.left; right: remove.left; rightMargin: Theme.spacing }
                        height: parent.height
                        title: parent.name
                        subtitle: "Slot " + (index + 1)
                    }
                    Button {
                        id: remove
                        objectName: "removeEffect:" + parent.name
                        anchors { right: parent.right; verticalCenter: parent.verticalCenter }
                        text: "\u2715"
                        toolTip: "Take this effect out"
                        onClicked: rack.write("/Client/Instruments/RemoveEffect", parent.effectId)
                    }
                }
            }
        }

        ListView {
            id: library
            objectName: "effectLibrary"
            width: inserts.width
            height: parent.height
            clip: true
            spacing: 2
            model: rack.library
            delegate: ListRow {
                objectName: "effect:" + modelData.name
                width: library.width
                title: modelData.name
                subtitle: "Add to the channel"
                enabled: rack.channelId !== ""
                onClicked: rack.write("/Client/Instruments/CreateEffectWithPath", modelData.source)
            }
        }
    }
}
