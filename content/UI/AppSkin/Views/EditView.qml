import QtQuick 2.15
import "../Screens"

// The Edit view: the piano roll of the edit clip over the on-screen
// keyboard.
Item {
    objectName: "view:Edit"

    PianoRoll {
        anchors { left: parent.left; right: parent.right; top: parent.top; bottom: keyboard.top }
    }
    OnscreenKeyboard {
        id: keyboard
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
        height: implicitHeight
    }
}
