import QtQml 2.15
import VarnelControl 1.0

// One of every type of "VarnelControl" 1.0, each named after its type, as a
// personality declares them.
Keyboard {
    objectName: "Keyboard"

    MIDISender { objectName: "MIDISender" }
    Control { objectName: "Control" }
    ControlGroup { objectName: "ControlGroup" }
    Navigation { objectName: "Navigation" }
    Transport { objectName: "Transport" }
    NoteSubstitution { objectName: "NoteSubstitution"; NoteMap { objectName: "NoteMap" } }
    Display { objectName: "Display" }
    TempoSync { objectName: "TempoSync" }
}
