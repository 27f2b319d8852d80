import QtQuick 2.15
import Effects 1.0

// One row of a list: a colour mark, an icon, a title and a second line.
// A press and a drag of more than a few pixels up or down drags the row:
// `dragged(y)` gives the pointer's y in the row's parent while it moves
// (the list decides where it would land), `dropped()` comes on release.
// A press without a drag is a click. A row that `dragsOut` instead gives
// `draggedOut()` once the pointer moved a few pixels in any direction:
// the press ends there, and the handler starts the program's own drag
// (VEXA.startDrag), which takes the mouse until its drop. Tab reaches a
// row; Space or Enter clicks it.
Item {
    id: row

    property string title: ""
    property string subtitle: ""
    property string colourName: ""
    /// An image URL; empty shows the title's first letter instead.
    property url icon: ""
    property string toolTip: ""
    property string accessibleName: subtitle !== "" ? title + ", " + subtitle : title
    property bool selected: false
    /// Drags leave the list (draggedOut) rather than move in it.
    property bool dragsOut: false
    readonly property bool dragging: mouse.dragging

    signal clicked()
    signal dragged(real y)
    signal dropped()
    signal draggedOut()

    implicitHeight: Theme.rowHeight
    implicitWidth: 200
    activeFocusOnTab: enabled

    Accessible.role: Accessible.ListItem
    Accessible.name: accessibleName
    Accessible.selectable: true
    Accessible.selected: selected
    Accessible.onPressAction: row.clicked()
    Keys.onSpacePressed: if (!event.isAutoRepeat) row.clicked()
    Keys.onReturnPressed: row.clicked()
    Keys.onEnterPressed: row.clicked()

    Rectangle {
        id: face
        anchors.fill: parent
        anchors.margins: 1
        radius: Theme.radius
        color: Theme.panel
        border.width: 1
        border.color: "transparent"
    }

    Swatch {
        id: swatch
        anchors { left: parent.left; top: parent.top; bottom: parent.bottom; margins: 4 }
        colourName: row.colourName
    }

    Item {
        id: iconBox
        anchors { left: swatch.right; leftMargin: Theme.spacing; verticalCenter: parent.verticalCenter }
        width: Theme.rowHeight - 12
        height: width
        // A row that cannot be used now shows its icon grey (the software
        // renderer has no effects: the text says it alone there).
        layer.enabled: !row.enabled && GraphicsInfo.api !== GraphicsInfo.Software
        layer.effect: Colorize { color: Theme.disabledTint }

        Image {
            readonly property string name: row.icon.toString()
            // The program's own content loads as it is. Any other name (a
            // song's, a user's) may lead anywhere: the icon provider reads
            // and decodes it off this thread, and refuses what is no small
            // picture in a regular file, with a warning naming the row.
            readonly property bool ownContent: /^(vfs|qrc):|^file:\/\/\/?vfs:/i.test(name)
            anchors.fill: parent
            source: name === "" || ownContent ? row.icon
                                              : "image://icon/i?path=" + encodeURIComponent(name)
                                                + "&for=" + encodeURIComponent(row.title)
            visible: name !== ""
            fillMode: Image.PreserveAspectFit
            asynchronous: !ownContent
            sourceSize.width: width
            sourceSize.height: height
        }
        Rectangle {
            anchors.fill: parent
            visible: row.icon.toString() === ""
            radius: Theme.radius
            color: Theme.button
            Label {
                anchors.centerIn: parent
                text: row.title.length > 0 ? row.title.charAt(0).toUpperCase() : ""
            }
        }
    }

    Column {
        anchors {
            left: iconBox.right; right: parent.right; verticalCenter: parent.verticalCenter
            leftMargin: Theme.spacing; rightMargin: Theme.padding
        }
        Label { id: titleLabel; width: parent.width; text: row.title }
        Label { width: parent.width; text: row.subtitle; dim: true; small: true; visible: text !== "" }
    }

    FocusRing {
        anchors.margins: 0
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        preventStealing: true
        property real pressX: 0
        property real pressY: 0
        property bool dragging: false
        /// This press became a drag (then its release is no click).
        property bool dragged: false
        /// Pixels of movement before a press becomes a drag.
        readonly property real threshold: 6

        onPressed: {
            pressX = mouse.x
            pressY = mouse.y
            dragging = false
            dragged = false
        }
        onPositionChanged: {
            if (!pressed)
                return
            if (row.dragsOut) {
                if (!dragged && Math.max(Math.abs(mouse.x - pressX), Math.abs(mouse.y - pressY)) > threshold) {
                    dragged = true
                    // The drag takes the release: the press ends here.
                    enabled = false
                    enabled = true
                    row.draggedOut()
                }
                return
            }
            if (!dragging && Math.abs(mouse.y - pressY) > threshold) {
                dragging = true
                dragged = true
            }
            if (dragging)
                row.dragged(row.mapToItem(row.parent, mouse.x, mouse.y).y)
        }
        onReleased: {
            if (dragging) {
                dragging = false
                row.dropped()
            }
        }
        onCanceled: dragging = false
        onClicked: {
            if (!dragged)
                row.clicked()
        }
    }

    states: [
        State {
            name: "DISABLED"
            when: !row.enabled
            PropertyChanges { target: face; color: Theme.disabled }
            PropertyChanges { target: titleLabel; dim: true }
        },
        State {
            name: "DRAGGED"
            when: mouse.dragging
            PropertyChanges { target: face; color: Theme.buttonPressed; border.color: Theme.dropMarker }
        },
        State {
            name: "SELECTED"
            when: row.selected
            PropertyChanges { target: face; color: Theme.panelRaised; border.color: Theme.accent }
        },
        State {
            name: "HOVERED"
            when: mouse.containsMouse
            PropertyChanges { target: face; color: Theme.buttonHover }
        }
    ]
}
