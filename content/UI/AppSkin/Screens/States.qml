pragma Singleton
import QtQuick 2.15
import VEXA 1.0

// Where the screens reach the program's states: every value a screen shows
// or writes is a handle from VEXA.getProperty, so undo, sessions and
// hardware controllers see the same states as the mouse. No screen keeps a
// copy of a state.
QtObject {
    /// The service object, or null (a scene made without the program, or
    /// the scene's teardown, after which the handles must not be touched).
    readonly property ScriptRoot service: typeof VEXA !== "undefined" ? VEXA : null

    /// The handle on `path`; null without the service object.
    function handle(path) {
        return service ? service.getProperty(path) : null
    }
    /// The state `name` of the mixer channel `channelId`.
    function channel(channelId, name) {
        return handle("/Client/Mixer/" + channelId + "/" + name)
    }
    /// The state `name` of the instrument `instrumentId`; null for no id.
    function instrument(instrumentId, name) {
        return instrumentId !== "" ? handle("/Client/Instruments/" + instrumentId + "/" + name) : null
    }

    /// The translator of `h` when it offers the property `name` (a
    /// handle's translator is null while its path holds no state, and a
    /// state of another kind has other properties).
    function offering(h, name) {
        const t = h ? h.translator : null
        return t !== null && t[name] !== undefined ? t : null
    }
    /// The text of a text state; `fallback` while it has none.
    function text(h, fallback) {
        const t = offering(h, "string")
        return t ? t.string : fallback
    }
    /// The entries of a list state; [] while it has none.
    function entries(h) {
        const t = offering(h, "entries")
        return t ? t.entries : []
    }

    /// A URL for the image file a text state names ("/vfs:/...", "vfs:/..."
    /// or a local path), or "" when it names no existing file. Call it from
    /// handlers, not bindings: whether a file exists has no change signal.
    function imageUrl(h) {
        const t = offering(h, "isExistingFile")
        if (!t || t.string === "" || !t.isExistingFile)
            return ""
        const path = t.string
        if (path.indexOf("://") > 0)
            return path
        return path.charAt(0) === "/" ? "file://" + path : "file:///" + path
    }
}
