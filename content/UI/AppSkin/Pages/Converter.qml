import QtQuick 2.15
import VEXA 1.0

// Converts one WAV file into another: pick the input and the output through
// the file dialogs, step through the qualities the WAV writer offers, then
// "Convert"; the bar along the bottom follows the conversion. Plain Qt Quick
// items and the program's QelFileConverter only.
Rectangle {
    id: page
    objectName: "converterPage"
    width: 560
    height: 300
    color: "#1d2128"

    readonly property color accent: "#3ec9b6"
    readonly property color textColour: "#e6ebf0"
    /// What the last conversion came to; empty before the first.
    property string outcome: ""

    /// The Close button was clicked: whoever shows the page hides it.
    signal closeRequested()

    component PageButton: Rectangle {
        id: button
        property alias label: caption.text
        signal clicked()
        width: Math.max(130, caption.implicitWidth + 24)
        height: 32
        radius: 4
        color: area.pressed ? "#4a5565" : "#394250"
        opacity: enabled ? 1.0 : 0.4
        Text {
            id: caption
            anchors.centerIn: parent
            color: page.textColour
            font.pixelSize: 14
        }
        MouseArea {
            id: area
            anchors.fill: parent
            onClicked: button.clicked()
        }
    }

    component FileName: Text {
        width: 380
        anchors.verticalCenter: parent.verticalCenter
        color: "#9fb0c0"
        font.pixelSize: 13
        elide: Text.ElideMiddle
    }

    QelFileConverter {
        id: converter
        objectName: "converter"
        outputFileType: "wav"
    }

    PageButton {
        objectName: "closeConverter"
        anchors { right: parent.right; top: parent.top; margins: 14 }
        label: qsTr("Close")
        onClicked: page.closeRequested()
    }

    Column {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 14

        Text {
            text: qsTr("Convert an audio file")
            color: page.textColour
            font.pixelSize: 18
            font.bold: true
        }

        Row {
            spacing: 12
            PageButton {
                objectName: "chooseInput"
                label: qsTr("Input file...")
                onClicked: converter.selectInputFile()
            }
            FileName {
                objectName: "inputName"
                text: converter.inputFile !== "" ? converter.inputFile : qsTr("No file chosen")
            }
        }

        Row {
            spacing: 12
            PageButton {
                objectName: "chooseOutput"
                label: qsTr("Output file...")
                onClicked: converter.selectOutputFile()
            }
            FileName {
                objectName: "outputName"
                text: converter.outputFile !== "" ? converter.outputFile : qsTr("No file chosen")
            }
        }

        Row {
            spacing: 12
            // Each click takes the next quality the format offers.
            PageButton {
                objectName: "quality"
                label: converter.qualityInfo
                enabled: converter.qualityLevelsCount > 0
                onClicked: converter.qualityLevel = (converter.qualityLevel + 1) % converter.qualityLevelsCount
            }
            PageButton {
                objectName: "convert"
                label: qsTr("Convert")
                enabled: converter.inputFile !== "" && converter.outputFile !== ""
                onClicked: page.outcome = converter.convert() ? qsTr("Converted")
                                                              : qsTr("The file could not be converted")
            }
            Text {
                objectName: "outcome"
                anchors.verticalCenter: parent.verticalCenter
                text: page.outcome
                color: page.textColour
                font.pixelSize: 13
            }
        }

        Rectangle {
            id: track
            objectName: "progressTrack"
            width: parent.width
            height: 16
            radius: 3
            color: "#323a46"
            Rectangle {
                objectName: "progressFill"
                width: track.width * Math.max(0, Math.min(1, converter.progress))
                height: track.height
                radius: track.radius
                color: page.accent
            }
        }
    }
}
