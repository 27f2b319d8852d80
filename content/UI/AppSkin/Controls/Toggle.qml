import QtQuick 2.15

// A button bound to a switch state (a handle from VEXA.getProperty on a
// two-state path): lit while the state is on, a click writes the other
// value. With `momentary` a click only writes on, as a request (a trigger
// state its controller switches off again), and the button is lit while
// `litHandle`, another switch, is on (play lit while the song plays).
Button {
    id: toggle

    property QtObject handle: null
    property bool momentary: false
    /// A click writes nothing while this is on (a request that cannot be
    /// met now; the user's own handler says why).
    property bool held: false
    property QtObject litHandle: handle

    readonly property QtObject translator: handle ? handle.translator : null
    readonly property QtObject litTranslator: litHandle ? litHandle.translator : null
    readonly property bool on: litTranslator !== null && litTranslator.state === true

    lit: on
    checkable: !momentary
    enabled: translator !== null && translator.editable !== false
    onClicked: {
        if (!translator || held)
            return
        translator.state = momentary ? true : !(translator.state === true)
    }
}
