pragma Singleton
import QtQuick 2.15

// Every colour, size and font of the skin. Screens and controls read them
// from here; changing the look is editing this file.
QtObject {
    // Surfaces, darkest first.
    readonly property color background: "#14171c"
    readonly property color panel: "#1c2027"
    readonly property color panelRaised: "#252b34"
    readonly property color border: "#323a46"
    readonly property color well: "#0c0e11"
    /// Over the scene below a modal page.
    readonly property color overlay: "#d00b0d10"

    // Text. Each reads at 4.5:1 or more on every surface and control face
    // it is drawn on (textOnLit on the lit colours below).
    readonly property color text: "#e4e8ee"
    readonly property color textDim: "#b3bcc8"
    readonly property color textOnLit: "#101317"

    // Controls.
    readonly property color button: "#2b323d"
    readonly property color buttonHover: "#343d4a"
    readonly property color buttonPressed: "#3f4a59"
    /// The face of a control that cannot be used now; its text is textDim.
    readonly property color disabled: "#20252c"
    /// Greys an image of a control that cannot be used now (its alpha is
    /// the strength).
    readonly property color disabledTint: "#b86b7380"
    /// The ring round the control that has the keyboard.
    readonly property color focusRing: "#4fa6ff"
    readonly property int focusRingWidth: 2
    /// The blur of the shadow a pop-up casts on the page below it, and how
    /// far down the shadow falls.
    readonly property int shadowRadius: 6
    readonly property int shadowDrop: 4
    /// How much of a muted channel's fader and meters shows (0..1).
    readonly property real mutedLevel: 0.4
    /// How far a modal page blurs the page below it.
    readonly property int backdropBlur: 6

    // What a lit control means, one colour per meaning.
    readonly property color accent: "#3fc98f"     // playing, the chosen view
    readonly property color record: "#e8474c"
    readonly property color mute: "#f0b23a"
    readonly property color solo: "#4fa6ff"
    readonly property color metronome: "#b08cff"
    readonly property color cue: "#e8d44d"        // cued to play, waiting to start
    readonly property color playhead: "#f4f6f8"   // the play line over what plays

    // Fader, knob and meter.
    readonly property color faderCap: "#dde3ea"
    readonly property color faderCapLine: "#14171c"
    readonly property color faderFill: "#3a4656"
    readonly property color knobFace: "#303845"
    readonly property color knobPointer: "#dde3ea"
    readonly property color meterLow: "#3fc98f"
    readonly property color meterMid: "#f0b23a"
    readonly property color meterHigh: "#e8474c"
    readonly property color dropMarker: "#3fc98f"
    readonly property color gridLine: "#262c35"       // bar lines of the arranger grid
    readonly property color gridBeat: "#1b1f26"       // beat lines between them
    readonly property color waveStripe: "#0dffffff"   // every other beat behind a waveform
    readonly property color waveBeat: "#14ffffff"
    readonly property color audioClip: "#1f3a4a"

    // Sizes (logical pixels).
    readonly property int spacing: 6
    readonly property int padding: 8
    readonly property int radius: 4
    readonly property int buttonHeight: 28
    readonly property int rowHeight: 40
    readonly property int headerHeight: 52
    readonly property int sidebarWidth: 232
    readonly property int mixerHeight: 330
    readonly property int stripWidth: 78
    readonly property int faderWidth: 26
    readonly property int faderCapHeight: 16
    readonly property int meterWidth: 5
    readonly property int knobSize: 34
    readonly property int fieldWidth: 64
    readonly property int scrollBarWidth: 10
    /// The widths of the transport bar's controls.
    readonly property int tabWidth: 66
    readonly property int iconButtonWidth: 32
    readonly property int wideButtonWidth: 44
    readonly property int positionWidth: 60
    readonly property int dialogButtonWidth: 120
    /// Below this size the scene keeps it and scrolls (the window's own
    /// minimum, less its menu bar).
    readonly property int sceneMinimumWidth: 1024
    readonly property int sceneMinimumHeight: 560
    /// The width of an effect's parameter (its knob, name and value).
    readonly property int parameterWidth: 84

    // Fonts.
    readonly property string fontFamily: "DejaVu Sans"
    readonly property int fontSize: 12
    readonly property int smallFontSize: 10
    readonly property int titleFontSize: 13
    readonly property int clipFontSize: 11
    readonly property int headlineFontSize: 20
    readonly property int wordmarkFontSize: 18
    readonly property int wordmarkLetterSpacing: 2
    /// A size in points for the program's fonts (QelFont), which keep a
    /// point the size it has at 96 dots per inch.
    readonly property real pointsPerPixel: 72 / 96

    // Timing.
    readonly property int hoverFade: 80

    // The piano roll and the on-screen keyboard.
    readonly property color rollRowLight: "#1f242c"
    readonly property color rollRowDark: "#181c22"
    readonly property color rollBarLine: "#3a4452"
    readonly property color rollBeatLine: "#262d37"
    readonly property color note: "#4fa6ff"
    readonly property color noteSelected: "#f0b23a"
    readonly property color noteBorder: "#0c0e11"
    readonly property color rubberBand: "#554fa6ff"
    /// A note as it sounds again in a repeat of the clip's content.
    readonly property color noteRepeat: "#2f5f8f"
    /// Where the clip's content ends and repeats, and where the clip stops.
    readonly property color rollLoopLine: "#8fa0b5"
    readonly property color rollClipEnd: "#e4e8ee"
    /// Over the beats where the clip plays nothing (before its start,
    /// after its end).
    readonly property color rollOutside: "#a00c0e11"
    readonly property color whiteKey: "#e8ecf1"
    readonly property color blackKey: "#1a1d22"
    readonly property color keyDown: "#3fc98f"
}
