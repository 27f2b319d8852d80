import QtQuick 2.15
import "../Controls"

// MIDI learn, for a controller that has no personality of its own: pick
// one of its twelve controls and what it should drive, press "Learn" and
// move a knob, fader or button on the device; the program remembers it for
// that device. "Cancel" stops a learning, "Reset" (after a question)
// forgets everything the device was taught. The fader shows the chosen
// target, so a learned knob is seen to move it.
Column {
    id: panel

    spacing: Theme.spacing

    /// What a learned control may drive, by the state it writes.
    readonly property var targets: [
        { name: "Master volume", path: "/Client/Mixer/Master/Volume" },
        { name: "Tempo", path: "/Client/Conductor/Tempo" }
    ]
    property int targetIndex: 0
    /// 1..8 knobs, 9 the fader, 10..12 buttons of the learnable controller.
    property int control: 1

    readonly property QtObject available: States.handle("/Client/MidiLearn/MidiLearnAvailable")
    readonly property QtObject learnIndex: States.handle("/Client/MidiLearn/MidiLearnControlIndex")
    readonly property QtObject learnPath: States.handle("/Client/MidiLearn/MidiLearnPropertyPath")
    readonly property QtObject availableTranslator: States.offering(available, "value")
    readonly property QtObject indexTranslator: States.offering(learnIndex, "minimum")
    readonly property QtObject pathTranslator: States.offering(learnPath, "string")
    readonly property bool canLearn: availableTranslator !== null && availableTranslator.value > 0.5
    readonly property bool learning: indexTranslator !== null && indexTranslator.value >= 1
                                     && indexTranslator.value <= 12

    function controlName(index) {
        return index <= 8 ? "Knob " + index : index === 9 ? "Fader" : "Button " + (index - 9)
    }

    Row {
        spacing: Theme.spacing
        Button {
            objectName: "midiLearnControl"
            width: 90
            text: panel.controlName(panel.control)
            toolTip: "The controller's control to teach"
            onClicked: panel.control = panel.control % 12 + 1
        }
        Button {
            objectName: "midiLearnTargetName"
            width: 120
            text: panel.targets[panel.targetIndex].name
            toolTip: "What the control drives"
            onClicked: panel.targetIndex = (panel.targetIndex + 1) % panel.targets.length
        }
    }
    Row {
        spacing: Theme.spacing
        Button {
            objectName: "midiLearn"
            width: 70
            text: "Learn"
            lit: panel.learning
            enabled: panel.canLearn && !panel.learning
            toolTip: "Press, then move the control on the device"
            onClicked: {
                if (panel.pathTranslator)
                    panel.pathTranslator.string = panel.targets[panel.targetIndex].path
                panel.indexTranslator.value = panel.control
            }
        }
        Button {
            objectName: "midiLearnCancel"
            width: 70
            text: "Cancel"
            enabled: panel.learning
            onClicked: {
                panel.indexTranslator.value = 0
                if (panel.pathTranslator)
                    panel.pathTranslator.string = ""
            }
        }
        Button {
            objectName: "midiLearnReset"
            width: 70
            text: "Reset"
            enabled: panel.canLearn
            toolTip: "Forget what this controller was taught"
            onClicked: if (typeof GUI !== "undefined" && GUI) GUI.resetMidiMapping()
        }
    }
    Row {
        spacing: Theme.spacing
        Fader {
            objectName: "midiLearnTarget"
            height: 90
            handle: States.handle(panel.targets[panel.targetIndex].path)
        }
        Label {
            objectName: "midiLearnStatus"
            width: 230
            height: Theme.buttonHeight
            dim: true
            text: !panel.canLearn ? "The controller has its own layout"
                  : panel.learning ? "Move a control on the device" : "Pick a control, then Learn"
        }
    }
}
