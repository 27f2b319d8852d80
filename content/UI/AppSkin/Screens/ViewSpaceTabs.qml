import QtQuick 2.15
import "../Controls"

// The five view spaces as tabs: the lit one is "/Client/GUI/ViewSpace", a
// click chooses another. The program's own drag (a patch from the sound
// library) held over the tab of a view that takes it opens that view, so
// the drag goes on there.
Row {
    id: tabs

    /// In the order of the state's values.
    readonly property var names: ["Choose", "Shape", "Play", "Edit", "Share"]
    /// The views a drag opens: the ones with somewhere to drop it.
    readonly property var dropViews: ["Play"]
    /// How long a drag rests on a tab before its view opens (ms).
    readonly property int springDelay: 350
    readonly property QtObject viewSpace: States.handle("/Client/GUI/ViewSpace")
    readonly property int current: States.offering(viewSpace, "value") ? viewSpace.translator.value : -1

    spacing: 2

    function choose(index) {
        const t = States.offering(tabs.viewSpace, "value")
        if (t && tabs.current !== index)
            t.value = index
    }

    Repeater {
        model: tabs.names
        delegate: Button {
            objectName: "viewSpace:" + modelData
            text: modelData
            width: Theme.tabWidth
            checkable: true
            lit: tabs.current === index
            toolTip: "Show the " + modelData + " view"
            onClicked: tabs.choose(index)

            DropArea {
                anchors.fill: parent
                keys: ["Varnel/text"]
                enabled: tabs.dropViews.indexOf(modelData) >= 0
                onEntered: spring.restart()
                onExited: spring.stop()
                // Nothing is dropped on a tab itself.
                onDropped: spring.stop()

                Timer {
                    id: spring
                    interval: tabs.springDelay
                    onTriggered: tabs.choose(index)
                }
            }
        }
    }
}
