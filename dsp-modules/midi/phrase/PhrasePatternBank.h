#pragma once
// The phrase sequencer's twelve patterns as the two threads see them.
//
// The control thread owns the patterns: their working copies, the copies
// last loaded (for revert), the clipboard, the snapshot, the names, and the
// per-note records of MIDI exchange. Every operation that changes a
// pattern edits its working copy, then publishes the whole pattern as a new
// image through the pattern's K7ListHandover: the audio thread takes the
// newest images at its entry points, reads only images (which never change
// once published), and an image is freed only after the audio thread has
// taken a later one. So an edit never tears what the audio thread plays,
// and nothing on the audio thread allocates, frees or waits.
//
// An image records whether playback of its pattern must restart its
// scheduling (layoutSerial advances: events moved, came or went, the loop
// changed) or only reads new values (velocity, pan, cutoff, decay), which
// the next scheduled note picks up.
//
// Notes recorded live reach the patterns through the control thread as
// well: the audio thread queues what the keyboard did (PhraseRecordingInput)
// and the control thread applies it here, then publishes.
//
// Threads: everything but adopt and playing belongs to the control thread;
// those two to the audio thread.

#include "phrase/PhraseMidiExchange.h"
#include "phrase/PhrasePattern.h"
#include "phrase/PhraseShaping.h"

#include "K7Engine/K7ListHandover.h"

#include <cstdint>
#include <memory>
#include <vector>

class K7MidiFileWriter;
class MidiTrackReader;

/// A pattern as the audio thread plays it.
struct PhrasePatternImage
{
    PhrasePattern pattern;
    int32_t firstInLoop = -1;
    /// Advances with every edit after which playback restarts its
    /// scheduling.
    uint32_t layoutSerial = 0;
    /// Events in order of their starts (a row may hold them otherwise).
    bool sorted = true;
    /// The indices of the controller events, in order.
    int32_t controllerCount = 0;
    int16_t controllers[PhrasePattern::MaxEvents];
};

/// What the audio thread's recording hands the control thread.
struct PhraseRecordingInput
{
    enum class Kind : uint8_t {
        /// A key went down: a note at `position` (quantised) of `length`.
        NoteOn,
        /// The key went up at `position` (quantised).
        NoteOff,
        /// The notes still held grow to `position`.
        Grow,
        /// The event at `index` (start `position`, `pitch`) was passed
        /// while erasing: it goes.
        Erase,
    };
    Kind kind = Kind::NoteOn;
    int8_t pattern = 0;
    int16_t pitch = 0;
    int32_t index = -1;
    float position = 0.0f;
    float velocity = 0.0f;
    /// The recording grid.
    float grid = 0.0f;
    /// How far a held note may grow in one step.
    float tolerance = 0.0f;
};

/// The macro actions, in menu order.
enum class PhraseMacro : int32_t {
    QuantiseToGrid = 0,
    FixLengthsToGrid = 1,
    OctaveUp = 2,
    OctaveDown = 3,
    MinorTriad = 4,
    MajorTriad = 5,
    FixTransposition = 6,
    CopyToFourBars = 7,
};
constexpr int PhraseMacroCount = 8;

/// The values an event carries for the instrument.
enum class PhraseValue { Velocity, Pan, Cutoff, Decay };

/// What the bank asks of the sequencer that owns it (control thread).
class PhraseBankOwner
{
public:
    /// The edit grid in beats.
    virtual float editGrid() const = 0;
    /// Beats per minute, for exports.
    virtual double tempo() const = 0;
    /// The transposition in semitones and the scale the player uses now.
    virtual int transposition() const = 0;
    virtual phrase::ScaleChoice scale() const = 0;
    /// The transposition was fixed into a pattern: it returns to 0.
    virtual void resetTransposition() = 0;
    /// A pattern changed through an edit.
    virtual void patternEdited(int pattern) = 0;

protected:
    ~PhraseBankOwner() = default;
};

class PhrasePatternBank
{
public:
    static constexpr int Patterns = 12;
    static constexpr int NameBytes = 128;
    /// A name of this many characters or more is refused.
    static constexpr int LongestName = 125;
    static constexpr int WriterBytes = 65536;

    explicit PhrasePatternBank(PhraseBankOwner& owner);
    ~PhrasePatternBank();
    PhrasePatternBank(const PhrasePatternBank&) = delete;
    PhrasePatternBank& operator=(const PhrasePatternBank&) = delete;

    static bool isPattern(int a) { return a >= 0 && a < Patterns; }

    // -- Control thread: reading ------------------------------------------------

    /// Pattern a's working copy (a in 0..11).
    const PhrasePattern& pattern(int a) const { return m_patterns[std::size_t(a)]; }
    const PhrasePattern& backup(int a) const { return m_backups[std::size_t(a)]; }
    const PhrasePattern& clipboard() const { return *m_clipboard; }
    /// The index of the event edited last (inserted, recorded).
    int lastEdited() const { return m_lastEdited; }

    // -- Control thread: data rows -------------------------------------------------

    /// A pattern row: false, nothing changed, for a row phraseReadRow
    /// refuses. A taken row also becomes the pattern's backup.
    bool setRow(int a, const void* data, int length);
    /// The used part of the pattern, copied into a buffer of the bank's
    /// (valid until the next call).
    const void* row(int a, int& length);
    /// A name: the text up to its terminator or the end of the data; false,
    /// the old name kept, for null data or a text of 126 characters or more.
    bool setName(int a, const void* data, int length);
    /// The 128-byte name slot.
    const char* name(int a) const { return m_names[std::size_t(a)].text; }

    // -- Control thread: edits (a outside 0..11, or an event index outside
    //    the pattern, changes nothing and answers -1) ----------------------------

    /// Appends the default event with this start, pitch and velocity and
    /// the length (the edit grid when 0 or less); the new index, or -1 when
    /// the pattern is full.
    int insertEvent(int a, float start, int pitch, float velocity, PhraseOverlaps overlaps, float length);
    void deleteEvent(int a, int i);
    void setMuted(int a, int i, bool muted);
    /// Ignored when the new length (clipped at beat 16) is below the grid.
    int setLength(int a, int i, float length, PhraseOverlaps overlaps);
    int setStart(int a, int i, float start, PhraseOverlaps overlaps);
    int setPitch(int a, int i, int pitch, PhraseOverlaps overlaps);
    int moveEvent(int a, int i, float start, int pitch, PhraseOverlaps overlaps);
    void setValue(int a, int i, PhraseValue which, float value);
    void sortAndResolve(int a);
    void setLoopStart(int a, float fraction);
    void setLoopEnd(int a, float fraction);
    /// Every event goes; the loop stays.
    void clear(int a);
    void copyToClipboard(int a);
    /// Only when the clipboard holds an event.
    void paste(int a);
    void takeSnapshot(int a);
    void restoreSnapshot(int a);
    /// Back to the pattern last loaded.
    void revert(int a);
    /// Replaces the pattern (an undo step); false for a count out of range.
    bool setPattern(int a, const PhrasePattern& p);
    /// False when the action is refused (copy to four bars past 1024
    /// events) or unknown.
    bool performMacro(int a, PhraseMacro action);

    // -- Control thread: MIDI exchange ----------------------------------------------

    /// Replaces pattern a (a < 0: all twelve) and its backup with the
    /// notes of a file image or file; false, nothing changed, when the
    /// file cannot be read. The kept note records are used when they match
    /// the file, then dropped.
    bool importMidi(int a, const void* image, int length);
    bool importMidiFile(int a, const char* path);
    /// The pattern as a file image (the writer's, until the next export);
    /// null when no event of its loop window is written.
    const uint8_t* exportMidi(int a, int& length);
    /// Builds and keeps the note records of pattern a's export.
    const void* noteRecords(int a, int& byteCount);
    /// Keeps length / 44 records from the bytes.
    void setNoteRecords(const void* bytes, int length);
    int keptNoteRecords() const { return int(m_records.size()); }

    // -- Control thread: recording -------------------------------------------------

    /// Applies what the keyboard did while recording.
    void applyRecording(const PhraseRecordingInput& input);
    /// Ends the recording pass on pattern a: no note counts as held.
    void endRecordingPass(int a);

    /// Frees the images the audio thread has left.
    void reclaim();

    // -- Audio thread -----------------------------------------------------------------

    /// Takes the newest image of each pattern.
    void adopt();
    /// The image of pattern a (0..11) the audio thread took last.
    const PhrasePatternImage& playing(int a) const;

private:
    enum class Republish { Values, Layout };
    struct Name
    {
        char text[NameBytes] = {};
    };
    struct NoRetired
    {
    };
    using Handover = K7ListHandover<PhrasePatternImage, NoRetired>;

    bool validEvent(int a, int i) const { return isPattern(a) && i >= 0 && i < pattern(a).count; }
    PhrasePattern& edit(int a) { return m_patterns[std::size_t(a)]; }
    /// The common end of an edit: the new image, and the owner told.
    void publish(int a, Republish what);
    void edited(int a, Republish what);
    /// Resolves or marks event i after an edit; `sort` first when asked.
    int settle(int a, int i, PhraseOverlaps overlaps, bool sort);
    bool importFrom(int a, MidiTrackReader& reader);

    PhraseBankOwner& m_owner;
    std::unique_ptr<PhrasePattern[]> m_patterns;
    std::unique_ptr<PhrasePattern[]> m_backups;
    std::unique_ptr<PhrasePattern> m_clipboard;
    std::unique_ptr<PhrasePattern> m_snapshot;
    std::unique_ptr<PhrasePattern> m_rowBuffer;
    Name m_names[Patterns];
    std::vector<PhraseNoteRecord> m_records;
    std::unique_ptr<K7MidiFileWriter> m_writer;
    Handover m_handovers[Patterns];
    uint32_t m_layoutSerials[Patterns] = {};
    int m_lastEdited = -1;
};
