import QtQuick 2.15

// The wheel over a scrolled view: the wheel scrolls up and down, the wheel
// with Shift held and a sideways wheel (a tilted wheel, a touchpad's swipe)
// across. It lies at the bottom of the view's content, under everything
// the view shows: a wheel turned over anything that takes none (a clip, a
// note, the grid) comes down to it, and the mouse areas above keep their
// cursors. The view's Flickable itself takes no wheel (interactive: false:
// the view's drags are its own). It takes no button.
MouseArea {
    /// The view it scrolls.
    property Flickable flickable: null
    /// Pixels one notch of the wheel scrolls across and down.
    property real stepX: 80
    property real stepY: 40

    acceptedButtons: Qt.NoButton

    /// Moves the view by (dx, dy) pixels, kept inside its content.
    function scrollBy(dx, dy) {
        if (!flickable)
            return
        const f = flickable
        f.contentX = Math.max(0, Math.min(Math.max(0, f.contentWidth - f.width), f.contentX + dx))
        f.contentY = Math.max(0, Math.min(Math.max(0, f.contentHeight - f.height), f.contentY + dy))
    }

    onWheel: function(wheel) {
        // A touchpad says how far in pixels; a wheel in notches of 120.
        const pixels = wheel.pixelDelta.x !== 0 || wheel.pixelDelta.y !== 0
        let across = pixels ? wheel.pixelDelta.x : wheel.angleDelta.x / 120 * stepX
        let down = pixels ? wheel.pixelDelta.y : wheel.angleDelta.y / 120 * stepY
        if ((wheel.modifiers & Qt.ShiftModifier) && across === 0) {
            across = pixels ? down : wheel.angleDelta.y / 120 * stepX
            down = 0
        }
        scrollBy(-across, -down)
    }
}
