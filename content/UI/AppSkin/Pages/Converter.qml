import QtQuick 2.15
import VEXA 1.0
import "../Controls"

// Converts one WAV file into another: pick the input and the output through
// the file dialogs, step through the qualities the WAV writer offers, then
// "Convert"; the bar follows the conversion, and the lines below it say
// what came of it (a failure names the file and why). The skin's
// own controls over the program's QelFileConverter; the page takes the
// room it is given (its implicit size is what it needs) and Escape closes
// it.
Panel {
    id: page
    objectName: "converterPage"

    /// What the last conversion came to; empty before the first.
    property string outcome: ""

    /// The Close button was clicked: whoever shows the page hides it.
    signal closeRequested()

    component FileName: Label {
        anchors.verticalCenter: parent.verticalCenter
        dim: true
        elide: Text.ElideMiddle
    }

    implicitWidth: Theme.dialogButtonWidth * 4 + Theme.padding * 4
    implicitHeight: titleHeight + column.implicitHeight + Theme.padding * 4
    raised: true
    title: qsTr("Convert an audio file")
    focus: true
    Keys.onEscapePressed: page.closeRequested()

    QelFileConverter {
        id: converter
        objectName: "converter"
        outputFileType: "wav"
    }

    Button {
        objectName: "closeConverter"
        parent: page
        anchors { right: parent.right; top: parent.top; margins: Theme.padding }
        text: qsTr("Close")
        onClicked: page.closeRequested()
    }

    Column {
        id: column
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: Theme.padding * 2 }
        spacing: Theme.padding

        Row {
            spacing: Theme.padding
            width: parent.width
            Button {
                id: inputButton
                objectName: "chooseInput"
                width: Theme.dialogButtonWidth
                text: qsTr("Input file...")
                onClicked: converter.selectInputFile()
            }
            FileName {
                objectName: "inputName"
                width: parent.width - inputButton.width - parent.spacing
                text: converter.inputFile !== "" ? converter.inputFile : qsTr("No file chosen")
            }
        }

        Row {
            spacing: Theme.padding
            width: parent.width
            Button {
                id: outputButton
                objectName: "chooseOutput"
                width: Theme.dialogButtonWidth
                text: qsTr("Output file...")
                onClicked: converter.selectOutputFile()
            }
            FileName {
                objectName: "outputName"
                width: parent.width - outputButton.width - parent.spacing
                text: converter.outputFile !== "" ? converter.outputFile : qsTr("No file chosen")
            }
        }

        Row {
            spacing: Theme.padding
            // Each click takes the next quality the format offers.
            Button {
                objectName: "quality"
                width: Math.max(Theme.dialogButtonWidth, implicitWidth)
                text: converter.qualityInfo
                toolTip: qsTr("The quality of the output: click for the next")
                enabled: converter.qualityLevelsCount > 0
                onClicked: converter.qualityLevel = (converter.qualityLevel + 1) % converter.qualityLevelsCount
            }
            Button {
                objectName: "convert"
                width: Theme.dialogButtonWidth
                text: qsTr("Convert")
                lit: enabled
                enabled: converter.inputFile !== "" && converter.outputFile !== ""
                // A failure names the file and says why.
                onClicked: page.outcome = converter.convert() ? qsTr("Converted") : converter.errorString
            }
        }

        Rectangle {
            id: track
            objectName: "progressTrack"
            width: parent.width
            height: Theme.padding * 2
            radius: Theme.radius
            color: Theme.well
            border.color: Theme.border
            Rectangle {
                objectName: "progressFill"
                width: track.width * Math.max(0, Math.min(1, converter.progress))
                height: track.height
                radius: track.radius
                color: Theme.accent
            }
        }

        // Below the bar, so that a message moves nothing above it.
        Label {
            objectName: "outcome"
            width: parent.width
            wrapMode: Text.Wrap
            visible: text !== ""
            text: page.outcome
        }
    }
}
