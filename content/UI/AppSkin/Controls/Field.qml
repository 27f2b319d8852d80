import QtQuick 2.15

// A text field bound to a state's text (`string` of its translator): shows
// the state's text while not edited; Enter (or leaving the field) writes
// what was typed and hands the keyboard back to the window, so its
// shortcuts (undo among them) work again; Escape drops the edit. The state decides what a text means: a
// number out of range is clamped, a text that is no number changes
// nothing, and the field shows the state's answer either way.
FocusScope {
    id: field

    property QtObject handle: null
    property string toolTip: ""
    /// Shown after the text (a unit).
    property string suffix: ""
    property string accessibleName: toolTip

    readonly property QtObject translator: handle ? handle.translator : null
    readonly property bool readable: translator !== null && translator.string !== undefined
    readonly property string shown: readable ? translator.string : "-"
    readonly property alias editing: input.activeFocus

    implicitWidth: Theme.fieldWidth
    implicitHeight: Theme.buttonHeight
    enabled: readable && translator.editable !== false

    function finish(accepted) {
        if (accepted && readable && input.text !== shown)
            translator.string = input.text
        input.text = Qt.binding(function() { return field.shown })
        input.focus = false
        field.focus = false
    }

    Rectangle {
        anchors.fill: parent
        radius: Theme.radius
        color: Theme.well
        border.width: 1
        border.color: input.activeFocus ? Theme.accent : Theme.border
    }

    TextInput {
        id: input
        objectName: field.objectName + ":input"
        activeFocusOnTab: true
        Accessible.role: Accessible.EditableText
        Accessible.name: field.accessibleName
        anchors { left: parent.left; right: unit.left; verticalCenter: parent.verticalCenter }
        anchors.leftMargin: Theme.padding
        anchors.rightMargin: 2
        text: field.shown
        color: Theme.text
        selectionColor: Theme.accent
        selectedTextColor: Theme.textOnLit
        font.family: Theme.fontFamily
        font.pixelSize: Theme.fontSize
        horizontalAlignment: TextInput.AlignRight
        selectByMouse: true
        clip: true

        onActiveFocusChanged: {
            if (activeFocus)
                selectAll()
            else if (text !== field.shown)
                field.finish(true)
        }
        Keys.onReturnPressed: field.finish(true)
        Keys.onEnterPressed: field.finish(true)
        Keys.onEscapePressed: field.finish(false)
    }

    Label {
        id: unit
        anchors { right: parent.right; verticalCenter: parent.verticalCenter; rightMargin: Theme.padding }
        text: field.suffix
        dim: true
        small: true
        width: field.suffix === "" ? 0 : implicitWidth
    }
}
