import QtQuick 2.15
import VEXA 1.0

// A waveform over its grid, its builder bound by the test.
Rectangle {
    width: 420
    height: 140
    color: "black"

    WaveFormBuilder {
        id: builder
        objectName: "builder"
    }

    WaveFormBackground {
        objectName: "background"
        x: 10
        y: 10
        width: 400
        height: 120
        fillBackground: true
        oddBackgroundColor: "#404040"
        lengthInTime: 2.0
        secondsPerBeat: 0.25
        beatsPerBar: 4
        barItem: Component {
            Rectangle { property int barNumber: 1; width: 12; color: "yellow" }
        }
        beatItem: Component {
            Rectangle { width: 1; color: "cyan" }
        }
    }

    WaveFormView {
        objectName: "view"
        x: 10
        y: 10
        width: 400
        height: 120
        waveFormBuilder: builder
        framesPerPixel: 100
        playStartBeat: 0
        minMaxColor: "white"
        rmsColor: "white"
    }
}
