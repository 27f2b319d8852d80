// The personality of every device no other personality names. Its twelve
// controls stand for whatever knobs, faders and buttons the user teaches
// the program (MIDI learn): the program rewrites a learned control's
// messages to these numbers and to absolute values before they arrive
// here. Controls 1 to 8 are knobs (control changes 17 to 24), control 9 a
// fader (7), controls 10 to 12 buttons (116 to 118). What each drives is
// chosen on the device page when it is learned, and the program binds it
// again at every later start. Learned messages are the
// program's: they do not reach the instrument. A learned knob or fader
// takes its state at once (no soft takeover): the user has just shown the
// program where it stands.
import QtQml 2.15
import VarnelControl 1.0

Keyboard {
    deviceNameRegExp: "MIDI Learnable Controller"
    bankSize: 0

    Control { objectName: "control1"; softTakeOver: false; cc: 17; suppress: true }
    Control { objectName: "control2"; softTakeOver: false; cc: 18; suppress: true }
    Control { objectName: "control3"; softTakeOver: false; cc: 19; suppress: true }
    Control { objectName: "control4"; softTakeOver: false; cc: 20; suppress: true }
    Control { objectName: "control5"; softTakeOver: false; cc: 21; suppress: true }
    Control { objectName: "control6"; softTakeOver: false; cc: 22; suppress: true }
    Control { objectName: "control7"; softTakeOver: false; cc: 23; suppress: true }
    Control { objectName: "control8"; softTakeOver: false; cc: 24; suppress: true }
    Control { objectName: "control9"; softTakeOver: false; cc: 7; suppress: true }
    Control { objectName: "control10"; cc: 116; type: Control.Button; suppress: true }
    Control { objectName: "control11"; cc: 117; type: Control.Button; suppress: true }
    Control { objectName: "control12"; cc: 118; type: Control.Button; suppress: true }
}
