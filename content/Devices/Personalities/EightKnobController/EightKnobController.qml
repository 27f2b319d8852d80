// A class-compliant USB controller with eight knobs on control changes 21 to
// 28 (absolute, 0 to 127). The knobs form one group that follows what is in
// view (the instrument's knobs, the effects, the MIDI processors); the
// program binds them to parameters.
import QtQml 2.15
import VarnelControl 1.0

Keyboard {
    deviceNameRegExp: "USB MIDI Controller"
    bankSize: 8

    onInitialized: if (midiOut) midiOut.sendIdentityRequest()

    ControlGroup {
        objectName: "knobs"
        cc: [21, 22, 23, 24, 25, 26, 27, 28]
        type: ControlGroup.Absolute
        groupFunction: ControlGroup.SmartKnobs
        softTakeOver: true
    }

    Display {
        instrumentNameMaxLength: 16
    }
}
