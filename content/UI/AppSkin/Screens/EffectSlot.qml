import QtQuick 2.15
import "../Controls"

// One effect slot of a mixer channel ("/Client/Mixer/<channelId>/
// Instrument<slot>"): the effect's name, its on/off switch (the slot's
// "Bypass<slot>": on means bypassed, so the switch is lit while it is
// off), the button that takes it out, and its parameters, the states of
// its DSP node in their order. An empty slot takes no room.
Rectangle {
    id: effectSlot

    property string channelId: ""
    property int slot: 2

    readonly property string effectId: States.text(States.channel(channelId, "Instrument" + slot), "")
    readonly property string name: States.text(States.instrument(effectId, "DisplayName"), effectId)
    readonly property string dspPath: "/Client/Instruments/" + effectId + "/DSP/"
    readonly property QtObject bypass: States.offering(States.channel(channelId, "Bypass" + slot), "state")
    readonly property bool on: bypass === null || bypass.state !== true

    objectName: "insert:" + name
    visible: effectId !== ""
    height: visible ? header.height + parameters.height + 3 * Theme.padding : 0
    radius: Theme.radius
    color: Theme.panelRaised
    border.color: Theme.border
    border.width: 1

    Row {
        id: header
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: Theme.padding }
        height: Theme.buttonHeight
        spacing: Theme.spacing

        Button {
            id: onOff
            objectName: "effectOn:" + effectSlot.name
            width: Theme.wideButtonWidth
            text: effectSlot.on ? "On" : "Off"
            lit: effectSlot.on
            checkable: true
            enabled: effectSlot.bypass !== null
            toolTip: effectSlot.on ? "Turn " + effectSlot.name + " off" : "Turn " + effectSlot.name + " on"
            accessibleName: effectSlot.name + " on"
            onClicked: effectSlot.bypass.state = effectSlot.on
        }
        Label {
            objectName: "insertName:" + effectSlot.name
            width: header.width - onOff.width - remove.width - 2 * header.spacing
            height: parent.height
            text: effectSlot.name
            font.pixelSize: Theme.titleFontSize
        }
        Button {
            id: remove
            objectName: "removeEffect:" + effectSlot.name
            text: "\u2715"
            toolTip: "Take " + effectSlot.name + " out"
            onClicked: States.write("/Client/Instruments/RemoveEffect", effectSlot.effectId)
        }
    }

    Flow {
        id: parameters
        objectName: "parameters:" + effectSlot.name
        anchors { left: parent.left; right: parent.right; top: header.bottom; margins: Theme.padding }
        spacing: Theme.spacing

        Repeater {
            // Read again whenever the node's list changes (a DSP made anew).
            model: {
                const listed = States.entries(States.handle(effectSlot.dspPath + "children"))
                return effectSlot.visible && listed.length > 0 && typeof effectsController !== "undefined"
                       && effectsController ? effectsController.parameterNames(effectSlot.effectId) : []
            }
            EffectParameter {
                name: modelData
                handle: States.handle(effectSlot.dspPath + modelData)
            }
        }
    }
}
