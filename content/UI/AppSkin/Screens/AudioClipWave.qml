import QtQuick 2.15
import VEXA 1.0
import "../Controls"

// One audio file of the session as a waveform over its beat grid: the
// stripes, bar labels and beat marks of the time it spans, and the file's
// audio drawn column by column, dimmed outside the clip's play range.
// An arranger clip box sets `audioId` to its clip's "SourceID" and the
// range and zoom to its own.
Item {
    id: wave

    /// The session's audio file ("/Client/SessionFileManager/Audio/<id>").
    property string audioId: ""
    /// Frames of the file across one pixel.
    property real framesPerPixel: 400
    /// The file's frame at the left edge.
    property real startFrame: 0
    /// The audible part, in beats of the file.
    property real playStartBeat: 0
    property real playEndBeat: 100000
    property real secondsPerBeat: 0.5
    property int beatsPerBar: 4
    property color waveColour: Theme.accent

    readonly property int sampleRate: builder.sampleRate > 0 ? builder.sampleRate : 44100
    readonly property alias numFrames: builder.numFrames

    WaveFormBuilder {
        id: builder
        vexa: typeof VEXA !== "undefined" ? VEXA : null
        audioId: wave.audioId
    }

    WaveFormBackground {
        objectName: "waveGrid"
        anchors.fill: parent
        fillBackground: true
        oddBackgroundColor: Theme.waveStripe
        startTime: wave.startFrame / wave.sampleRate
        lengthInTime: wave.width * wave.framesPerPixel / wave.sampleRate
        secondsPerBeat: wave.secondsPerBeat
        beatsPerBar: wave.beatsPerBar
        topOffset: 14
        barItem: Component {
            Item {
                property int barNumber: 1
                width: barLabel.implicitWidth + 8
                Rectangle { width: 1; height: parent.height; color: Theme.border }
                Text {
                    id: barLabel
                    x: 3
                    text: barNumber
                    color: Theme.textDim
                    font.pixelSize: 10
                }
            }
        }
        beatItem: Component {
            Rectangle {
                width: 1
                y: 14
                color: Theme.waveBeat
            }
        }
    }

    WaveFormView {
        objectName: "waveView"
        anchors.fill: parent
        anchors.topMargin: 14
        waveFormBuilder: builder
        framesPerPixel: wave.framesPerPixel
        startFrame: wave.startFrame
        framesPerBeat: wave.secondsPerBeat * wave.sampleRate
        playStartBeat: wave.playStartBeat
        playEndBeat: wave.playEndBeat
        minMaxColor: wave.waveColour
        rmsColor: Qt.lighter(wave.waveColour, 1.4)
    }
}
