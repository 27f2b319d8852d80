import QtQuick 2.15
import "../Controls"

// The bar across the top: the view-space tabs, the transport (play and
// stop, stop all, the song's position, record, metronome), the export of the selected clip, the
// tempo and the signature, undo and redo, and Help, which opens the tutorial in a window of its own.
Panel {
    id: bar

    readonly property QtObject undoStack: States.service ? States.service.undoManager : null
    // The wordmark gives its room to the tabs where the bar is too narrow
    // for all three (the window's narrowest widths).
    readonly property bool roomForWordmark: width >= Theme.padding * 7 + wordmark.implicitWidth + tabs.width
                                                     + Theme.spacing + transport.width

    Label {
        id: wordmark
        anchors { left: parent.left; leftMargin: Theme.padding * 2; verticalCenter: parent.verticalCenter }
        visible: bar.roomForWordmark
        text: "varnel"
        color: Theme.accent
        font.pixelSize: Theme.wordmarkFontSize
        font.bold: true
        font.letterSpacing: Theme.wordmarkLetterSpacing
    }

    ViewSpaceTabs {
        id: tabs
        anchors {
            left: bar.roomForWordmark ? wordmark.right : parent.left
            leftMargin: bar.roomForWordmark ? Theme.padding * 3 : Theme.padding * 2
            verticalCenter: parent.verticalCenter
        }
    }

    Row {
        id: transport
        anchors { right: parent.right; rightMargin: Theme.padding * 2; verticalCenter: parent.verticalCenter }
        spacing: Theme.spacing

        Button {
            objectName: "undo"
            text: "\u21b6"
            width: Theme.iconButtonWidth
            enabled: bar.undoStack !== null && bar.undoStack.canUndo
            toolTip: bar.undoStack && bar.undoStack.undoText !== "" ? "Undo " + bar.undoStack.undoText : "Undo"
            onClicked: bar.undoStack.undo()
        }
        Button {
            objectName: "redo"
            text: "\u21b7"
            width: Theme.iconButtonWidth
            enabled: bar.undoStack !== null && bar.undoStack.canRedo
            toolTip: bar.undoStack && bar.undoStack.redoText !== "" ? "Redo " + bar.undoStack.redoText : "Redo"
            onClicked: bar.undoStack.redo()
        }

        Separator {}

        Toggle {
            objectName: "playStop"
            text: "\u25b6"
            width: Theme.wideButtonWidth
            momentary: true
            handle: States.handle("/Client/Arranger/PlayStop")
            litHandle: States.handle("/Client/Arranger/ConductorIsPlaying")
            toolTip: on ? "Stop" : "Play"
            // With no output nothing would sound and nothing would say why:
            // nothing is asked of the song, and the home page opens on its
            // devices, whose notice tells.
            held: States.needsOutput
            onClicked: if (held) States.write("/Client/GUI/ShowHomeDialog", true)
        }
        Toggle {
            objectName: "stopAll"
            text: "\u25a0"
            width: Theme.iconButtonWidth
            momentary: true
            handle: States.handle("/Client/Arranger/StopAll")
            litHandle: null
            toolTip: "Stop everything"
        }
        // Where the song is, bar.beat: it moves while the song plays and
        // reads 1.1 while it stands.
        Rectangle {
            id: position
            objectName: "songPosition"
            readonly property string text: States.text(States.handle("/Client/Arranger/SongPosition"), "1.1")
            property string toolTip: "Song position: bar.beat"
            width: Theme.positionWidth
            Accessible.role: Accessible.StaticText
            Accessible.name: "Song position " + text
            height: Theme.buttonHeight
            radius: Theme.radius
            color: Theme.well
            border.color: Theme.border
            Label {
                objectName: "songPosition:text"
                anchors.fill: parent
                horizontalAlignment: Text.AlignHCenter
                text: position.text
                font.pixelSize: Theme.titleFontSize
            }
        }
        Toggle {
            objectName: "record"
            text: "\u25cf"
            width: Theme.iconButtonWidth
            litColor: Theme.record
            handle: States.handle("/Client/Arranger/RecordTrigger")
            toolTip: "Record"
        }
        Toggle {
            objectName: "metronome"
            text: "Click"
            litColor: Theme.metronome
            handle: States.handle("/Client/Arranger/Metronome")
            toolTip: "Metronome"
        }
        // Asks for a file, then bounces the selected clip into it; lit
        // while the bounce runs.
        Toggle {
            objectName: "export"
            text: "\u2913"
            width: Theme.iconButtonWidth
            momentary: true
            handle: States.handle("/Client/BounceController/StartBouncing")
            litHandle: States.handle("/Client/BounceController/IsBouncing")
            toolTip: "Export the selected clip to an audio file"
        }

        Field {
            objectName: "tempoField"
            width: Theme.fieldWidth + 28
            suffix: "BPM"
            handle: States.handle("/Client/Conductor/Tempo")
            toolTip: "Tempo in beats per minute: type a number, then Enter"
            accessibleName: "Tempo in beats per minute"
        }
        ComboBox {
            objectName: "signature"
            handle: States.handle("/Client/Conductor/Signature")
            toolTip: "Time signature"
            lockedToolTip: "Time signature: locked while the song holds clips, which are laid out in its bars"
        }

        Separator {}

        Button {
            objectName: "help"
            text: "?"
            width: Theme.iconButtonWidth
            enabled: States.service !== null
            toolTip: "Varnel Basics"
            onClicked: States.service.showTutorialWindow(Qt.resolvedUrl("../Help/Tutorial.html"))
        }
    }
}
