import QtQuick 2.15
import "../Controls"

// The instruments of the session, one row per instrument channel in the
// order of "/Client/Mixer/Channels", the button that makes a new one, and
// the record mode ("/Client/MIDIRecorder/RecordMode").
// A click on a row makes its instrument the current one. A row dragged up
// or down is moved there by the instrument manager, one undo step. A patch
// dropped on the empty row below them (the list's last row, however many
// instruments there are) becomes a new instrument with a clip
// (PatchDropRow). The list scrolls when it is longer than the panel.
Panel {
    id: panel

    readonly property var channelIds: States.entries(States.handle("/Client/Mixer/Channels"))

    title: "Instruments"

    Toggle {
        id: create
        objectName: "createInstrument"
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: Theme.padding }
        text: "+  Create Instrument"
        momentary: true
        handle: States.handle("/Client/Instruments/CreateInstrument")
        litHandle: null
        toolTip: "Add an instrument with its own mixer channel"
    }

    // What a recording does with the notes already in the clip.
    Label {
        id: recordModeLabel
        anchors { left: parent.left; verticalCenter: recordMode.verticalCenter; leftMargin: Theme.padding }
        text: "Recording"
        dim: true
    }
    ComboBox {
        id: recordMode
        objectName: "recordMode"
        anchors { left: recordModeLabel.right; right: parent.right; top: create.bottom; margins: Theme.padding }
        handle: States.handle("/Client/MIDIRecorder/RecordMode")
        toolTip: "What a recording does with the notes already in the clip"
    }

    ListView {
        id: list
        objectName: "instrumentList"
        anchors { left: parent.left; right: parent.right; top: recordMode.bottom; bottom: parent.bottom }
        anchors.margins: Theme.padding
        anchors.rightMargin: scroll.visible ? scroll.width + 2 * Theme.spacing : Theme.padding
        clip: true
        spacing: 2
        boundsBehavior: Flickable.StopAtBounds
        model: panel.channelIds

        /// The row being dragged and the gap (0..count) it would drop into;
        /// -1 while nothing is dragged.
        property int dragFrom: -1
        property int dropGap: -1
        readonly property real pitch: Theme.rowHeight + spacing

        function dragTo(from, y) {
            dragFrom = from
            dropGap = Math.max(0, Math.min(count, Math.round(y / pitch)))
        }
        function drop() {
            const from = dragFrom
            // Taken out first, the row lands one place higher below itself.
            const to = dropGap > from ? dropGap - 1 : dropGap
            dragFrom = -1
            dropGap = -1
            if (from >= 0 && to >= 0 && to !== from && typeof instrumentManager !== "undefined" && instrumentManager)
                instrumentManager.onReorderInstruments(from, to)
        }

        delegate: InstrumentRow {
            channelId: modelData
            width: list.width
            height: Theme.rowHeight
            onDragged: list.dragTo(index, y)
            onDropped: list.drop()
        }

        // Below the last row, scrolled with the rows.
        footer: PatchDropRow {
            objectName: "patchDropRow"
            width: list.width
            height: Theme.rowHeight + list.spacing
        }

        // A child of the list, so it lies in the list's content coordinates.
        DropMarker {
            objectName: "instrumentDropMarker"
            visible: list.dropGap >= 0
            width: list.width
            y: list.dropGap * list.pitch - list.spacing / 2 - height / 2
            z: 2
        }
    }

    ScrollBar {
        id: scroll
        objectName: "instrumentListScroll"
        flickable: list
        anchors { right: parent.right; top: list.top; bottom: list.bottom; rightMargin: Theme.spacing }
    }

    Label {
        anchors.centerIn: list
        width: list.width - 2 * Theme.padding
        visible: list.count === 0
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        dim: true
        text: "No instruments yet"
    }
}
