#pragma once
// The chord engine of the chord processor: from the keys a player holds to
// a chord (a type out of 26 and a root pitch class), and from the chord to
// the notes an instrument layout plays.
//
// Three ways to a chord:
// - recognition: the held chord keys are matched against every inversion
//   of every type (Detect);
// - creation: a single key is the root, and the scale degree it stands on
//   picks the type from a table, richer as Add 7th/6th and Add 9th rise
//   (Create);
// - recognition followed by correction: a chord with a tone outside the
//   scale becomes the cheapest chord inside it (Detect/Correct). The
//   correction table is searched once, when the tables are built.
//
// Voicing: each of the eight layouts has up to three inversions of up to
// ten voices per type. Once a voicing has sounded for a while it becomes the
// reference, and later chords take the octave (and, with automatic
// inversion, the inversion) that moves the voices least from it, never
// with a bass below the bass limit.
//
// The tables are static and immutable; a ChordEngine is owned by one thread
// (the audio thread in the module) and allocates nothing.

#include <cstdint>

class HeldNotes;

namespace chord {

constexpr int TypeCount = 26;
constexpr int MaxVoices = 10;
constexpr int InversionCount = 3;
/// Keys from here up are chord keys; the octave below selects patterns.
constexpr int FirstChordKey = 48;
/// HeldNotes' answer for no key, and the engine's "no created key".
constexpr int NoKey = 255;

enum class ChordMode { Detect, Create, DetectCorrect };
enum class ScaleType { Major, Minor };
enum class Layout { Wide, Piano, Guitar, Strings, Brass, ThreeNote, TwoNote, Octaves };
constexpr int LayoutCount = 8;

/// Named types, for tests and tables (index = type).
enum Type : int {
    Major, Minor, Seventh, Minor7, Sixth, Minor6, Major7, MinorMajor7, Augmented, Augmented7, Flat5, Minor7Flat5,
    Major7Flat5, Diminished, Diminished7, Sus4, SeventhSus4, Sus2, Ninth, Minor9, Add9, MinorAdd9, SixNine,
    MinorSixNine, Major9, SeventhFlat9,
};

struct Chord
{
    int type = 0;
    /// Pitch class 0..11 (C = 0).
    int root = 0;
    bool operator==(const Chord& o) const { return type == o.type && root == o.root; }
    bool operator!=(const Chord& o) const { return !(*this == o); }
};

/// The type's suffix in chord names ("" for a major triad, "min7", ...).
const char* typeSuffix(int type);
/// The root names "C", "C#", ... "B".
const char* rootName(int root);
/// Number of tones of a type (3..5).
int toneCount(int type);
/// A type's tones as semitones above the root, lowest first.
const uint8_t* tones(int type);

/// What the engine reads of the module's settings.
struct ChordSettings
{
    ChordMode mode = ChordMode::Create;
    ScaleType scale = ScaleType::Minor;
    int scaleRoot = 0;
    /// Add 9th entry + 4 x Add 7th/6th entry (0..15).
    int createColumn = 4;
    Layout layout = Layout::Wide;
    /// The lowest key the bass may play.
    int bassLimit = 29;
    bool automaticInversion = true;
};

/// How recognition reads the held keys. The chord processor's keys below
/// its chord keys select patterns; chord detection reads every key and
/// takes two keys as a close pair only within a whole tone.
struct RecognitionRules
{
    /// Held keys below this are not part of the chord.
    int lowestChordKey = FirstChordKey;
    /// Two keys at most this many semitones apart make the close pair
    /// (minor on a black lowest key, else a seventh on the upper key).
    int closePairSpan = 3;
};

/// The chord the held keys make; `current` when no chord key is held.
Chord recogniseKeys(const HeldNotes& held, Chord current, const RecognitionRules& rules = RecognitionRules());
/// The in-scale chord a chord is corrected to.
Chord correctToScale(Chord chord, ScaleType scale, int scaleRoot);
/// The type Create gives a root in a scale.
int createdType(ScaleType scale, int scaleRoot, int root, int createColumn);

/// One layout's voices of a type in an inversion: ten MIDI keys for root C
/// (0: voice unused; -1: the row ends, the rest unused). An empty
/// inversion begins with -1.
const int8_t* voicingRow(Layout layout, int type, int inversion);

class ChordEngine
{
public:
    ChordEngine();

    // -- The chord ------------------------------------------------------------------

    Chord chord() const { return m_chord; }
    /// Detect, or Detect/Correct (which corrects what it recognises).
    void recognise(const HeldNotes& held, const ChordSettings& settings);
    /// Create from the last key added, or with `again` from the last key
    /// created: a chord key gives the chord of its degree; any other key
    /// (or none) brings back the last chord created.
    void create(const HeldNotes& held, bool again, const ChordSettings& settings);
    /// Forgets the last created key (a stop does).
    void forgetCreatedKey() { m_lastCreatedKey = NoKey; }
    int lastCreatedKey() const { return m_lastCreatedKey; }

    // -- Voicing --------------------------------------------------------------------

    /// Voices the chord: the octave shift (-1 or 0) and inversion that move
    /// least from the reference, when there is one. Writes the ten voice
    /// keys (0 unused) into `voices`.
    void voice(const ChordSettings& settings, int voices[MaxVoices]) const;
    /// The voice-leading distance of a candidate from the reference: 1000
    /// for an empty inversion or a bass below the limit.
    int distance(const ChordSettings& settings, int octave, int inversion) const;

    bool hasReference() const { return m_reference[0] != -1; }
    void setReference(const int voices[MaxVoices]);
    void forgetReference();
    const int* reference() const { return m_reference; }

private:
    Chord m_chord;
    Chord m_lastCreated;
    int m_lastCreatedKey = NoKey;
    /// Voice keys of the reference voicing; all -1 when there is none.
    int m_reference[MaxVoices];
};

} // namespace chord
