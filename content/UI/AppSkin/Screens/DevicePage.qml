import QtQuick 2.15
import "../Controls"

// The devices the program plays through and listens to: the audio device,
// its sample rate and buffer size, the MIDI input and the keyboard
// controller that input drives. Each list is the host's ("/Host/..."):
// the host opens what is picked. A controller without a layout of its own
// is taught here (MIDI learn).
Column {
    id: page

    spacing: Theme.spacing

    component Setting: Row {
        property alias label: caption.text
        property alias slotHeight: slot.height
        default property alias control: slot.data
        spacing: Theme.spacing
        Label {
            id: caption
            width: 130
            height: Theme.buttonHeight
            dim: true
        }
        Item {
            id: slot
            width: 260
            height: Theme.buttonHeight
        }
    }

    Setting {
        label: "Audio device"
        ComboBox {
            objectName: "audioDevice"
            anchors.fill: parent
            handle: States.handle("/Host/AudioDevices")
            toolTip: "The sound card the program plays through"
        }
    }
    Setting {
        label: "Sample rate"
        ComboBox {
            objectName: "sampleRate"
            anchors.fill: parent
            handle: States.handle("/Host/AudioDeviceSampleRates")
        }
    }
    Setting {
        label: "Buffer size"
        ComboBox {
            objectName: "bufferSize"
            anchors.fill: parent
            handle: States.handle("/Host/AudioDeviceBufferSizes")
            toolTip: "Smaller buffers answer sooner and ask more of the computer"
        }
    }
    Setting {
        label: "MIDI input"
        ComboBox {
            objectName: "midiInput"
            anchors.fill: parent
            handle: States.handle("/Host/MidiInDevices")
        }
    }
    Setting {
        label: "Keyboard controller"
        Label {
            objectName: "keyboardControllerName"
            anchors.fill: parent
            text: States.text(States.handle("/Client/KeyboardControllerName"), "-")
        }
    }
    Setting {
        label: "MIDI learn"
        slotHeight: learnPanel.implicitHeight
        MidiLearnPanel {
            id: learnPanel
            objectName: "midiLearnPanel"
        }
    }
}
