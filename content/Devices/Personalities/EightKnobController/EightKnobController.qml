// A class-compliant USB controller with eight knobs on control changes 21 to
// 28 (absolute, 0 to 127), each with a ring of lights that shows the value
// the controller is sent back on the same number, a one-line display per
// knob, and two buttons on control changes 29 and 30 (127 pressed, 0
// released).
//
// On the sound page the knobs play what the page shows: the instrument's
// six knobs, or the effects. Everywhere else they are the volumes of eight
// mixer channels, and the buttons page back and on through the channels
// eight at a time.
import QtQml 2.15
import VarnelControl 1.0

Keyboard {
    id: controller
    deviceNameRegExp: "USB MIDI Controller"
    bankSize: 8

    readonly property var knobNumbers: [21, 22, 23, 24, 25, 26, 27, 28]
    readonly property bool onSoundPage: display.viewArea === Display.OnScreenKeyboardArea
                                        || display.viewArea === Display.EffectsArea
    // What each knob's display shows, as sent ("" for a knob with nothing).
    property var knobNames: ["", "", "", "", "", "", "", ""]
    readonly property int nameLength: 8

    // The ring of knob `index` shows `value`.
    function showValue(index, value) {
        if (midiOut && index >= 0 && index < knobNumbers.length)
            midiOut.send([0xB0, knobNumbers[index], value])
    }
    // The display above knob `index` shows `name` (printable ASCII, at most
    // nameLength characters), in the device's own message: F0 7D 01, the
    // knob, the characters, F7.
    function showName(index, name) {
        if (index < 0 || index >= knobNumbers.length)
            return
        let text = ""
        for (let i = 0; i < name.length && text.length < nameLength; ++i) {
            const c = name.charCodeAt(i)
            text += c >= 32 && c < 127 ? name.charAt(i) : "?"
        }
        const names = knobNames.slice()
        names[index] = text
        knobNames = names
        if (!midiOut)
            return
        let message = [0xF0, 0x7D, 0x01, index]
        for (let i = 0; i < text.length; ++i)
            message.push(text.charCodeAt(i))
        message.push(0xF7)
        midiOut.send(message)
    }
    // Every knob of the row in use shows its value and name afresh.
    function showRow(group) {
        for (let i = 0; i < knobNumbers.length; ++i)
            showName(i, varnel.isControlAssigned(group, i) ? varnel.getControlGroupParameterName(group, i, nameLength)
                                                           : "")
        varnel.updateContorlGroup(group)
    }

    onInitialized: if (midiOut) midiOut.sendIdentityRequest()
    onActivated: showRow(onSoundPage ? knobs : volumes)

    ControlGroup {
        id: volumes
        objectName: "volumes"
        cc: [21, 22, 23, 24, 25, 26, 27, 28]
        type: ControlGroup.Absolute
        groupFunction: ControlGroup.MixerChannelVolume
        softTakeOver: true
        enabled: !controller.onSoundPage
        onValueChangedFromDevice: varnel.controlGroupValueChanged(volumes, index, value)
        onValueChangedFromApp: if (enabled) controller.showValue(index, value)
        onValueNameChangedFromApp: if (enabled) controller.showName(index, varnel.getControlGroupParameterName(volumes, index, controller.nameLength))
        onEnabledChanged: if (enabled && controller.active) controller.showRow(volumes)
    }

    ControlGroup {
        id: knobs
        objectName: "knobs"
        cc: [21, 22, 23, 24, 25, 26, 27, 28]
        type: ControlGroup.Absolute
        groupFunction: ControlGroup.SmartKnobs
        softTakeOver: true
        enabled: controller.onSoundPage
        onValueChangedFromDevice: varnel.controlGroupValueChanged(knobs, index, value)
        onValueChangedFromApp: if (enabled) controller.showValue(index, value)
        onValueNameChangedFromApp: if (enabled) controller.showName(index, varnel.getControlGroupParameterName(knobs, index, controller.nameLength))
        onEnabledChanged: if (enabled && controller.active) controller.showRow(knobs)
    }

    // Bank buttons: a press pages the volumes back or on by eight channels.
    Control {
        objectName: "bankBack"
        cc: 29
        type: Control.Button
        onValueChangedFromDevice: if (value > 0) varnel.bankPrev()
    }
    Control {
        objectName: "bankOn"
        cc: 30
        type: Control.Button
        onValueChangedFromDevice: if (value > 0) varnel.bankNext()
    }

    Display {
        id: display
        instrumentNameMaxLength: 16
    }
}
