import QtQuick 2.15
import VEXA 1.0

// A vertical level bar bound to a meter state (0..1, read only): the
// colours of the whole range lie under a cover that leaves the level open.
Item {
    id: meter

    property QObjProperty handle: null

    readonly property Translator translator: handle ? handle.translator : null
    /// The colour of the quiet end, at the bottom.
    readonly property color lowColour: Theme.meterLow
    readonly property real level: translator !== null && translator.value !== undefined
                                  ? Math.max(0, Math.min(1, translator.value)) : 0

    implicitWidth: Theme.meterWidth
    implicitHeight: 160

    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            GradientStop { position: 0.0; color: Theme.meterHigh }
            GradientStop { position: 0.2; color: Theme.meterMid }
            GradientStop { position: 0.45; color: Theme.meterLow }
            GradientStop { position: 1.0; color: meter.lowColour }
        }
    }

    Rectangle {
        anchors { left: parent.left; right: parent.right; top: parent.top }
        height: (1 - meter.level) * parent.height
        color: Theme.well
    }
}
