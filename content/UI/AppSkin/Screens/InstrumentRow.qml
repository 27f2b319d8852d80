import QtQuick 2.15
import "../Controls"

// One instrument of the list: the instrument in the first slot of the
// mixer channel `channelId`, with its display name, icon and colour. A
// click makes it the current instrument, which the row shows marked.
ListRow {
    id: row

    property string channelId: ""

    readonly property QtObject slotState: States.channel(channelId, "Instrument1")
    readonly property string instrumentId: States.text(slotState, "")
    readonly property QtObject iconState: States.instrument(instrumentId, "Icon")
    readonly property bool current: channelId !== "" && channelId === States.currentChannel
    property url iconUrl: ""

    function refreshIcon() {
        iconUrl = States.imageUrl(iconState)
    }

    objectName: "instrumentRow:" + channelId
    title: States.text(States.instrument(instrumentId, "DisplayName"), "-")
    subtitle: current ? "Current instrument" : ""
    colourName: States.text(States.instrument(instrumentId, "Color"), "")
    icon: iconUrl
    selected: current
    toolTip: "Click to make it the current instrument, drag to reorder"
    onClicked: States.choose(instrumentId)

    onIconStateChanged: refreshIcon()
    Component.onCompleted: refreshIcon()
    Connections {
        target: row.iconState
        function onTranslatorChanged() { row.refreshIcon() }
    }
    Connections {
        target: States.offering(row.iconState, "string")
        function onStringChanged() { row.refreshIcon() }
    }
}
