import QtQuick 2.15
import "../Controls"

// The current instrument's sound: the parameters its DSP node publishes
// ("/Client/Instruments/<id>/DSP/<name>", the states a user sets, in the
// node's order), each a knob, menu or switch with its value. A knob state
// "Param<k>" is worded as its DSP words it for the keyboard controllers
// too: its caption is the text of "ParamName<k>" ("Knob <k + 1>" while the
// sound names none of its knobs), its value that of "ParamText<k>". The
// instrument is the one the library's sounds go to (the previewed one
// while a sound is tried out); its parameters follow it, and a new sound,
// which brings its own.
Panel {
    id: sound

    readonly property string instrumentId: States.currentInstrument
    readonly property string dspPath: "/Client/Instruments/" + instrumentId + "/DSP/"
    /// The parameter names, read again whenever the node's list changes (a
    /// DSP made anew).
    readonly property var names: {
        const listed = States.entries(States.handle(dspPath + "children"))
        return instrumentId !== "" && listed.length > 0 && typeof effectsController !== "undefined"
               && effectsController ? effectsController.parameterNames(instrumentId) : []
    }

    /// Whether the sound names any of its knobs: then a knob it leaves
    /// unnamed drives nothing and is not shown. A sound that names none
    /// shows all six as "Knob 1" to "Knob 6".
    readonly property bool namesKnobs: names.some(n => States.text(wording(n, "ParamName"), "") !== "")

    /// The DSP's word for the parameter `name` in its state `kind`
    /// ("ParamName", "ParamText"): null for a state of another name.
    function wording(name, kind) {
        const knob = /^Param(\d+)$/.exec(name)
        return knob ? States.handle(dspPath + kind + knob[1]) : null
    }

    /// A knob the sound leaves unnamed is "Knob 1" to "Knob 6"; another
    /// state keeps its own name.
    function unnamed(name) {
        const knob = /^Param(\d+)$/.exec(name)
        return knob ? "Knob " + (Number(knob[1]) + 1) : name
    }

    title: instrumentId !== "" && States.currentInstrumentName !== "" ? "Sound of " + States.currentInstrumentName
                                                                      : "Sound"

    Label {
        id: hint
        objectName: "soundHint"
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: Theme.padding }
        height: Theme.buttonHeight
        dim: true
        text: "The knobs of this sound"
    }

    Flickable {
        id: parametersView
        objectName: "soundParametersView"
        anchors {
            left: parent.left; right: scroll.left; top: hint.bottom; bottom: parent.bottom
            leftMargin: Theme.padding; rightMargin: Theme.spacing; bottomMargin: Theme.padding
        }
        clip: true
        contentHeight: parameters.height
        boundsBehavior: Flickable.StopAtBounds

        Flow {
            id: parameters
            objectName: "soundParameters"
            width: parametersView.width
            spacing: Theme.spacing

            Repeater {
                model: sound.names
                EffectParameter {
                    readonly property QtObject nameHandle: sound.wording(modelData, "ParamName")
                    readonly property string worded: States.text(nameHandle, "")
                    name: modelData
                    caption: worded !== "" ? worded : sound.unnamed(modelData)
                    shown: worded !== "" || !sound.namesKnobs || nameHandle === null
                    textHandle: States.offering(sound.wording(modelData, "ParamText"), "string")
                                ? sound.wording(modelData, "ParamText") : null
                    handle: States.handle(sound.dspPath + modelData)
                }
            }
        }
    }
    ScrollBar {
        id: scroll
        objectName: "soundScroll"
        flickable: parametersView
        anchors { right: parent.right; top: parametersView.top; bottom: parametersView.bottom; rightMargin: Theme.padding }
        width: visible ? Theme.scrollBarWidth : 0
        accessibleName: "Scroll the sound's knobs"
    }

    states: [
        State {
            name: "NO_INSTRUMENT"
            when: sound.instrumentId === ""
            PropertyChanges { target: hint; text: "Choose an instrument: click its row or its mixer strip" }
        },
        State {
            name: "NO_PARAMETERS"
            when: sound.names.length === 0
            PropertyChanges { target: hint; text: "This sound has no knobs to turn: shape it with effects" }
        }
    ]
}
