import QtQuick 2.15
import VEXA 1.0
import "../Controls"
import "../Screens"

// An arranger lane for audio: the bar ruler and the beat grid drawn by the
// fast items, WAV files dropped from the desktop imported as audio clips,
// and the edit clip, when it is an audio clip, drawn as its waveform over
// its beat grid; dragging the clip shows its ghost under the mouse.
Rectangle {
    id: page
    objectName: "audioClipsPage"
    width: 1024
    height: 800
    color: Theme.background

    readonly property real barWidth: 160
    readonly property int beatsPerBar: 4
    readonly property real beatWidth: barWidth / beatsPerBar
    readonly property real secondsPerBeat: 60 / tempo
    /// The song's tempo in beats per minute (the state's text).
    readonly property real tempo: {
        const bpm = parseFloat(States.text(States.handle("/Client/Conductor/Tempo"), ""))
        return bpm > 0 ? bpm : 120
    }

    readonly property string editClip: States.text(States.handle("/Client/Arranger/EditClip"), "")
    readonly property string sourceId: editClip === "" ? ""
        : States.text(States.handle("/Client/Arranger/Clips/" + editClip + "/SourceID"), "")

    BeatRuler {
        objectName: "ruler"
        anchors { left: lane.left; right: lane.right; top: parent.top }
        height: 24
        barWidth: page.barWidth
    }

    Item {
        id: lane
        objectName: "arrangerLane"
        anchors { left: parent.left; right: parent.right; top: parent.top; topMargin: 24; bottom: parent.bottom }
        clip: true

        BeatGrid {
            objectName: "grid"
            anchors.fill: parent
            barWidth: page.barWidth
            beatsPerBar: page.beatsPerBar
            laneHeight: 120
        }

        AudioFileDrop {
            objectName: "audioDrop"
            anchors.fill: parent
        }

        Rectangle {
            id: clipBox
            objectName: "audioClip"
            visible: page.sourceId !== ""
            x: 0
            y: 10
            width: Math.max(page.beatWidth, wave.numFrames / wave.framesPerPixel)
            height: 100
            color: Theme.audioClip
            radius: Theme.radius

            AudioClipWave {
                id: wave
                objectName: "audioClipWave"
                anchors.fill: parent
                audioId: page.sourceId
                framesPerPixel: sampleRate * page.secondsPerBeat / page.beatWidth
                secondsPerBeat: page.secondsPerBeat
                beatsPerBar: page.beatsPerBar
            }

            MouseArea {
                objectName: "audioClipMouse"
                anchors.fill: parent
                property point grabbedAt
                onPressed: {
                    grabbedAt = Qt.point(mouse.x, mouse.y)
                    ghost.sourceItem = clipBox
                }
                onPositionChanged: {
                    const p = mapToItem(lane, mouse.x, mouse.y)
                    ghost.x = p.x - grabbedAt.x
                    ghost.y = p.y - grabbedAt.y
                }
                onReleased: ghost.sourceItem = null
            }
        }

        ClipGhost {
            id: ghost
            objectName: "clipGhost"
            sourceItem: null
        }
    }
}
