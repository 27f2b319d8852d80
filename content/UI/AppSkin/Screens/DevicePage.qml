import QtQuick 2.15
import "../Controls"

// The devices the program plays through and listens to: the audio output,
// its sample rate and buffer size, the MIDI input and the keyboard
// controller that input drives. Each list is the host's ("/Host/..."):
// the host opens what is picked. The outputs show in words across the
// page, one button each ("audioOutput:<n>", lit while chosen), under the
// host's notice when no sound card was found, until an output is chosen;
// the file output names its file. A controller
// without a layout of its own is taught here (MIDI learn).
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

    // The outputs across the whole page: a file output names its file.
    Column {
        id: outputs
        objectName: "audioOutputs"
        width: page.width
        spacing: 2

        readonly property QtObject choice: States.offering(States.handle("/Host/AudioDevices"), "index")
        readonly property var names: States.entries(States.handle("/Host/AudioDeviceNames"))

        Label {
            height: Theme.buttonHeight
            dim: true
            text: "Audio output"
        }
        Label {
            objectName: "audioOutputNotice"
            width: parent.width
            height: implicitHeight + Theme.spacing
            wrapMode: Text.WordWrap
            verticalAlignment: Text.AlignTop
            // Said until the user has chosen where the sound goes.
            visible: text !== "" && States.needsOutput
            text: States.text(States.handle("/Host/AudioOutputNotice"), "")
        }
        Repeater {
            model: outputs.names
            Button {
                objectName: "audioOutput:" + index
                width: outputs.width
                text: modelData
                lit: outputs.choice !== null && outputs.choice.index === index
                toolTip: modelData
                onClicked: {
                    if (outputs.choice)
                        outputs.choice.index = index
                }
            }
        }
        Label {
            objectName: "audioOutputNone"
            visible: outputs.names.length === 0
            height: Theme.buttonHeight
            dim: true
            text: "No audio output was found"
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
