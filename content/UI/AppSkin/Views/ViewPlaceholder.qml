import QtQuick 2.15
import "../Controls"

// A view whose screens come later: its title over an empty panel.
Panel {
    property string name: ""

    objectName: "view:" + name
    title: name
}
