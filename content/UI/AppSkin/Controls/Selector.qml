import QtQuick 2.15

// Picks one entry of a list state (a handle on a string-list path): the
// arrows step to the previous and next entry, a click on the text to the
// next, wrapping round.
Item {
    id: selector

    property QtObject handle: null
    property string toolTip: ""

    readonly property QtObject translator: handle ? handle.translator : null
    readonly property bool readable: translator !== null && translator.numEntries !== undefined
                                     && translator.numEntries > 0
    readonly property string shown: readable ? translator.translatedString : "-"

    implicitWidth: previous.width + text.width + next.width
    implicitHeight: Theme.buttonHeight
    enabled: readable && translator.editable !== false

    function step(delta) {
        if (!readable)
            return
        const count = translator.numEntries
        translator.index = ((translator.index + delta) % count + count) % count
    }

    Row {
        anchors.fill: parent
        Button {
            id: previous
            objectName: selector.objectName + ":previous"
            text: "\u2039"
            width: Theme.buttonHeight - 6
            height: parent.height
            onClicked: selector.step(-1)
        }
        Button {
            id: text
            objectName: selector.objectName + ":text"
            text: selector.shown
            width: Math.max(48, implicitWidth)
            height: parent.height
            onClicked: selector.step(1)
        }
        Button {
            id: next
            objectName: selector.objectName + ":next"
            text: "\u203a"
            width: Theme.buttonHeight - 6
            height: parent.height
            onClicked: selector.step(1)
        }
    }
}
