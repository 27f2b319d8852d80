import QtQuick 2.15
import "../Controls"

// One parameter of an effect or of an instrument's sound, a state of its
// DSP node ("handle"): a knob for a continuous value, a menu for a list, a
// switch for on and off, each with its caption above it and its value's
// text below. A state of another kind (a text) shows nothing and takes no
// room.
Item {
    id: parameter

    property QtObject handle: null
    /// The parameter's name (the state's).
    property string name: ""
    /// What the user reads above it: the state's name unless its DSP names
    /// it otherwise.
    property string caption: name
    /// A text state of the DSP that words the value ("40 %"); null: the
    /// state's own text.
    property QtObject textHandle: null
    /// False: not shown whatever its kind (a knob its sound gives no job).
    property bool shown: true
    /// The state's translator kind: 0 or 23 continuous, 1 on/off, 4 list.
    readonly property int kind: handle ? handle.translatorType : -1
    readonly property QtObject translator: handle ? handle.translator : null
    readonly property string valueText: textHandle !== null ? States.text(textHandle, "")
                                        : translator && translator.string !== undefined ? translator.string : ""

    width: Theme.parameterWidth
    height: captionLabel.height + Theme.knobSize + value.height + 2 * Theme.spacing
    visible: false

    Label {
        id: captionLabel
        objectName: "parameterName:" + parameter.name
        anchors { left: parent.left; right: parent.right; top: parent.top }
        horizontalAlignment: Text.AlignHCenter
        small: true
        dim: true
        text: parameter.caption
    }

    Knob {
        id: knob
        objectName: "parameter:" + parameter.name
        anchors { horizontalCenter: parent.horizontalCenter; top: captionLabel.bottom; topMargin: Theme.spacing }
        visible: false
        handle: visible ? parameter.handle : null
        toolTip: parameter.caption + ": " + parameter.valueText
        accessibleName: parameter.caption
    }
    ComboBox {
        id: list
        objectName: "parameter:" + parameter.name
        anchors { left: parent.left; right: parent.right; verticalCenter: knob.verticalCenter }
        visible: false
        handle: visible ? parameter.handle : null
        toolTip: parameter.caption
    }
    Toggle {
        id: toggle
        objectName: "parameter:" + parameter.name
        anchors { left: parent.left; right: parent.right; verticalCenter: knob.verticalCenter }
        visible: false
        handle: visible ? parameter.handle : null
        text: parameter.valueText
        toolTip: parameter.caption
        accessibleName: parameter.caption
    }

    Label {
        id: value
        objectName: "parameterValue:" + parameter.name
        anchors { left: parent.left; right: parent.right; top: knob.bottom; topMargin: Theme.spacing }
        horizontalAlignment: Text.AlignHCenter
        small: true
        text: knob.visible ? parameter.valueText : ""
    }

    states: [
        State {
            name: "KNOB"
            when: parameter.kind === 0 || parameter.kind === 23
            PropertyChanges { target: parameter; visible: parameter.shown }
            PropertyChanges { target: knob; visible: true }
        },
        State {
            name: "LIST"
            when: parameter.kind === 4
            PropertyChanges { target: parameter; visible: parameter.shown }
            PropertyChanges { target: list; visible: true }
        },
        State {
            name: "SWITCH"
            when: parameter.kind === 1
            PropertyChanges { target: parameter; visible: parameter.shown }
            PropertyChanges { target: toggle; visible: true }
        }
    ]
}
