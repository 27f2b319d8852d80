// A class-compliant USB keyboard with transport buttons, cursor buttons, a
// data wheel, a row of eight drum pads and a clock input. The buttons send
// control changes (value 127 when pressed, 0 when released) on the numbers
// below, and light when the same control change comes back; the pads play channel 10, notes
// 36 to 43, which reach the instrument as a drum kit's usual notes.
import QtQml 2.15
import VarnelControl 1.0

Keyboard {
    id: keyboard
    deviceNameRegExp: "USB MIDI Keyboard"
    bankSize: 0

    // The last transport button pressed, by name ("" before the first).
    property string lastTransport: ""
    readonly property var transportNames: ["Record", "Play", "Stop", "Ffwd", "Rewind", "Loop"]
    // The transport buttons' control changes in the same order.
    readonly property var transportNumbers: [119, 118, 117, 116, 115, 114]
    // The keyboard's own port: the last transport button pressed stays lit
    // there, so the player sees what the program was last told.
    readonly property MIDISender lights: midiOut

    function light(button, on) {
        if (lights && button >= 0 && button < transportNumbers.length)
            lights.send([0xB0, transportNumbers[button], on ? 127 : 0])
    }

    onInitialized: if (midiOut) midiOut.sendIdentityRequest()

    Transport {
        rewind: 115
        ffwd: 116
        stop: 117
        play: 118
        record: 119
        loop: 114
        onButtonPressed: {
            keyboard.light(keyboard.transportNames.indexOf(keyboard.lastTransport), false)
            keyboard.light(button, true)
            keyboard.lastTransport = keyboard.transportNames[button]
            // Record and play toggle, stop stops while held; the others
            // only light.
            varnel.transportButtonPressed(button)
        }
        onButtonReleased: varnel.transportButtonReleased(button)
    }

    // While the song plays or records, the keyboard (its arpeggiator, its
    // tempo light) gets MIDI clock at the song's tempo.
    TempoSync {
        portNameRegExp: "USB MIDI Keyboard"
    }

    // Cursor buttons move the focus in the program's screens as the keys do.
    Navigation {
        left: 102
        right: 103
        up: 104
        down: 105
        enter: 106
        focusNext: 107
        focusPrev: 108
        onButtonPressed: varnel.navigationButtonPressed(button)
        onButtonReleased: varnel.navigationButtonReleased(button)
    }

    // The data wheel (relative: 1..63 steps clockwise, 65..127 counter-
    // clockwise, as two's complement) moves the focus down or up a step for
    // each detent, as the cursor buttons do.
    Control {
        objectName: "dataWheel"
        cc: 109
        type: Control.Relative
        onValueChangedFromDevice: {
            const steps = value < 64 ? value : value - 128
            const button = steps > 0 ? Navigation.Down : Navigation.Up
            for (let i = 0; i < Math.abs(steps); ++i) {
                varnel.navigationButtonPressed(button)
                varnel.navigationButtonReleased(button)
            }
        }
    }

    // Pad notes (channel 10) to a drum kit: kick, snare, closed and open
    // hi-hat, low and high tom, crash and ride.
    NoteSubstitution {
        NoteMap { id: pad1; channelIn: 9; noteIn: 36; noteOut: 36 }
        NoteMap { id: pad2; channelIn: 9; noteIn: 37; noteOut: 38 }
        NoteMap { id: pad3; channelIn: 9; noteIn: 38; noteOut: 42 }
        NoteMap { id: pad4; channelIn: 9; noteIn: 39; noteOut: 46 }
        NoteMap { id: pad5; channelIn: 9; noteIn: 40; noteOut: 41 }
        NoteMap { id: pad6; channelIn: 9; noteIn: 41; noteOut: 45 }
        NoteMap { id: pad7; channelIn: 9; noteIn: 42; noteOut: 49 }
        NoteMap { id: pad8; channelIn: 9; noteIn: 43; noteOut: 51 }
        noteMap: [pad1, pad2, pad3, pad4, pad5, pad6, pad7, pad8]
    }
}
