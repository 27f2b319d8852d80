import QtQuick 2.15

// Keeps a play line in a view scrolled across: when the line would leave
// the view while it plays (past its right edge, or back before its left
// one as the song loops), the view pages so that the line stands near its
// left edge again; when playing starts with the line out of view, the view
// goes to it. A view the user scrolled away from the line stays where the
// user put it.
QtObject {
    /// The view it scrolls.
    property Flickable flickable: null
    /// The line's x in the view's content; below 0 while there is none.
    property real lineX: -1
    /// What the line shows plays.
    property bool playing: false

    // Where the line was last seen; below 0 before the first position.
    property real lastX: -1

    function inView(x) {
        return x >= flickable.contentX && x < flickable.contentX + flickable.width
    }

    onPlayingChanged: lastX = -1
    onLineXChanged: {
        if (!flickable || !playing || lineX < 0) {
            lastX = -1
            return
        }
        const follows = lastX < 0 || inView(lastX)
        lastX = lineX
        if (!follows || inView(lineX))
            return
        const lead = flickable.width / 20
        const range = Math.max(0, flickable.contentWidth - flickable.width)
        flickable.contentX = Math.max(0, Math.min(range, lineX - lead))
    }
}
