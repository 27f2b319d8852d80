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

    /// The mixer channel of the current instrument (the one the edited clip
    /// plays): the library's sounds and the effects go there; "" for none,
    /// "Preview" while a sound is tried out.
    readonly property string currentChannel: text(handle("/Client/Mixer/CurrentStandardMixerChannelID"), "")
    /// The current instrument's id and display name ("" for none).
    readonly property string currentInstrument: currentChannel !== "" ? text(channel(currentChannel, "Instrument1"), "") : ""
    readonly property string currentInstrumentName: text(instrument(currentInstrument, "DisplayName"), "")
    /// No sound card was found and no output is chosen: nothing sounds
    /// until the user picks one (the file output) on the device page.
    readonly property bool needsOutput: {
        const choice = offering(handle("/Host/AudioDevices"), "index")
        return text(handle("/Host/AudioOutputNotice"), "") !== "" && choice !== null && choice.index < 0
    }
    /// Makes the instrument `instrumentId` the current one, with or
    /// without a clip (the instrument manager's request).
    function choose(instrumentId) {
        if (instrumentId !== "")
            write("/Client/Instruments/ChooseInstrument", instrumentId)
    }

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
    /// Writes `value` into the state at `path` as its kind takes it: a
    /// text into a text state, true or false into a switch (true into a
    /// trigger asks for its action), a number into a number. Nothing while
    /// the path holds no such state.
    function write(path, value) {
        const name = typeof value === "boolean" ? "state" : typeof value === "number" ? "value" : "string"
        const t = offering(handle(path), name)
        if (t)
            t[name] = value
    }
    /// The number a state holds (a tempo, a beat); `fallback` while it has
    /// none.
    function number(h, fallback) {
        const t = offering(h, "unnormalized") || offering(h, "value")
        if (!t)
            return fallback
        const v = t.unnormalized !== undefined ? t.unnormalized : t.value
        return typeof v === "number" && isFinite(v) ? v : fallback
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
