import QtQuick 2.15
import "../Controls"

// One instrument of the list: the instrument in the first slot of the
// mixer channel `channelId`, with its display name, icon and colour.
ListRow {
    id: row

    property string channelId: ""

    readonly property QtObject slotState: States.channel(channelId, "Instrument1")
    readonly property string instrumentId: States.text(slotState, "")
    readonly property QtObject iconState: States.instrument(instrumentId, "Icon")
    property url iconUrl: ""

    function refreshIcon() {
        iconUrl = States.imageUrl(iconState)
    }

    objectName: "instrumentRow:" + channelId
    title: States.text(States.instrument(instrumentId, "DisplayName"), "-")
    colourName: States.text(States.instrument(instrumentId, "Color"), "")
    icon: iconUrl
    toolTip: "Drag to reorder"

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
