import QtQuick 2.15
import "../Controls"

// The five view spaces as tabs: the lit one is "/Client/GUI/ViewSpace", a
// click chooses another.
Row {
    id: tabs

    /// In the order of the state's values.
    readonly property var names: ["Choose", "Shape", "Play", "Edit", "Share"]
    readonly property QtObject viewSpace: States.handle("/Client/GUI/ViewSpace")
    readonly property int current: States.offering(viewSpace, "value") ? viewSpace.translator.value : -1

    spacing: 2

    Repeater {
        model: tabs.names
        delegate: Button {
            objectName: "viewSpace:" + modelData
            text: modelData
            width: 66
            lit: tabs.current === index
            toolTip: "Show the " + modelData + " view"
            onClicked: {
                const t = States.offering(tabs.viewSpace, "value")
                if (t)
                    t.value = index
            }
        }
    }
}
