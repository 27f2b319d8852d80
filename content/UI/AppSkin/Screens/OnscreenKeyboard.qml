import QtQuick 2.15
import "../Controls"

// Two octaves of piano keys for playing without a MIDI keyboard. The first
// key is the C of octave 4 + "/Client/GUI/OnscreenKeyboardOctave" (-2..3),
// which the arrows step. A key sounds through "guiMidiSender" (so the MIDI
// processors see it, as they see a hardware keyboard) while it is held.
// Each key is named "onscreenKey:<note number>".
Item {
    id: keyboard
    objectName: "onscreenKeyboard"

    readonly property QtObject octaveHandle: States.handle("/Client/GUI/OnscreenKeyboardOctave")
    readonly property int octave: States.offering(octaveHandle, "value") ? octaveHandle.translator.value : 0
    /// Middle C (60) moved by whole octaves.
    readonly property int firstNote: 60 + 12 * octave
    readonly property int whiteKeys: 15
    readonly property QtObject sender: typeof guiMidiSender !== "undefined" ? guiMidiSender : null

    function stepOctave(by) {
        const t = States.offering(octaveHandle, "value")
        if (t)
            t.value = Math.max(t.minimum, Math.min(t.maximum, t.value + by))
    }

    implicitHeight: 90

    Rectangle {
        anchors.fill: parent
        color: Theme.panel
    }

    Button {
        id: down
        objectName: "onscreenOctaveDown"
        anchors { left: parent.left; verticalCenter: parent.verticalCenter; leftMargin: Theme.padding }
        text: "<"
        toolTip: qsTr("One octave down")
        enabled: States.offering(keyboard.octaveHandle, "value") !== null && keyboard.octave > keyboard.octaveHandle.translator.minimum
        onClicked: keyboard.stepOctave(-1)
    }
    Button {
        id: up
        objectName: "onscreenOctaveUp"
        anchors { right: parent.right; verticalCenter: parent.verticalCenter; rightMargin: Theme.padding }
        text: ">"
        toolTip: qsTr("One octave up")
        enabled: States.offering(keyboard.octaveHandle, "value") !== null && keyboard.octave < keyboard.octaveHandle.translator.maximum
        onClicked: keyboard.stepOctave(1)
    }

    Item {
        id: keys
        anchors { left: down.right; right: up.left; top: parent.top; bottom: parent.bottom; margins: Theme.padding }
        readonly property real whiteWidth: width / keyboard.whiteKeys

        component Key: Rectangle {
            id: key
            property int note: 0
            property bool black: false
            readonly property bool down: area.pressed
            objectName: "onscreenKey:" + note
            Accessible.role: Accessible.Button
            Accessible.name: ["C", "C sharp", "D", "D sharp", "E", "F", "F sharp", "G", "G sharp", "A", "A sharp",
                              "B"][note % 12] + " " + (Math.floor(note / 12) - 1)
            color: down ? Theme.keyDown : (black ? Theme.blackKey : Theme.whiteKey)
            border.color: Theme.border
            border.width: 1
            Label {
                anchors { horizontalCenter: parent.horizontalCenter; bottom: parent.bottom; bottomMargin: 2 }
                visible: !key.black && key.note % 12 === 0
                text: "C" + (Math.floor(key.note / 12) - 1)
                color: Theme.textOnLit
                font.pixelSize: Theme.smallFontSize
            }
            MouseArea {
                id: area
                anchors.fill: parent
                onPressed: if (keyboard.sender) keyboard.sender.noteOn(key.note, 100)
                onReleased: if (keyboard.sender) keyboard.sender.noteOff(key.note)
                onCanceled: if (keyboard.sender) keyboard.sender.noteOff(key.note)
            }
        }

        // White keys first, the black ones over them.
        Repeater {
            model: keyboard.whiteKeys
            Key {
                readonly property var steps: [0, 2, 4, 5, 7, 9, 11]
                note: keyboard.firstNote + 12 * Math.floor(index / 7) + steps[index % 7]
                x: index * keys.whiteWidth
                width: keys.whiteWidth
                height: keys.height
            }
        }
        Repeater {
            model: keyboard.whiteKeys - 1
            Key {
                readonly property var steps: [1, 3, -1, 6, 8, 10, -1]
                visible: steps[index % 7] >= 0
                black: true
                note: keyboard.firstNote + 12 * Math.floor(index / 7) + Math.max(0, steps[index % 7])
                x: (index + 1) * keys.whiteWidth - width / 2
                width: keys.whiteWidth * 0.6
                height: keys.height * 0.6
            }
        }
    }
}
