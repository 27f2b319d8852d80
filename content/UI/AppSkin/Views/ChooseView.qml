import QtQuick 2.15
import "../Screens"

// The Choose view: the sound library.
PatchBrowser {
    objectName: "view:Choose"
}
