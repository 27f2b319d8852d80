import QtQuick 2.15
import "../Controls"

// The empty row below the instruments: a patch dragged here (the program's
// own drag, "Varnel/text" holding the patch file's path) becomes a new
// instrument with a clip that plays it, one undo step. The patch is loaded
// into the preview instrument first, as when it is tried out, and the
// arranger's "create clip" makes the instrument from it; the arranger's
// scene places the clip where no other lies.
DropArea {
    id: area

    keys: ["Varnel/text"]

    readonly property bool hovering: containsDrag

    onDropped: {
        const path = drop.getDataAsString("Varnel/text")
        const xml = States.offering(States.handle("/Client/Instruments/Preview/InstrumentXml"), "string")
        if (path === "" || !xml || !States.offering(States.handle("/Client/Arranger/CreateClipAndSetAsEditClip"), "state"))
            return
        // Loading the patch is a step of its own: both go into one.
        const undo = States.service ? States.service.undoManager : null
        if (undo)
            undo.beginMacro("Create Clip")
        xml.string = path
        States.write("/Client/Arranger/CreateClipAndSetAsEditClip", true)
        if (undo)
            undo.endMacro()
        drop.acceptProposedAction()
    }

    Rectangle {
        id: frame
        anchors { left: parent.left; right: parent.right; top: parent.top }
        height: Theme.rowHeight
        radius: 3
        color: "transparent"
        border.width: 1
        border.color: Theme.border

        Label {
            id: caption
            anchors.centerIn: parent
            width: Math.min(implicitWidth, parent.width - 2 * Theme.padding)
            dim: true
            text: "Drop a patch here"
        }
    }

    states: State {
        name: "HOVERED"
        when: area.hovering
        PropertyChanges { target: frame; border.width: 2; border.color: Theme.accent }
        PropertyChanges { target: caption; dim: false }
    }
}
