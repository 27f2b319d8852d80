#pragma once
// The twelve phrase slots of the phrase players (chord detection, the phrase
// player, the drum phrase player), and the arithmetic that plays a slot's
// phrase in a loop.
//
// A slot is given as the bytes of a Standard MIDI File. The slot keeps those
// bytes exactly as given (the patch saves them and gives them back) and
// converts them once into events whose first bytes are already the record
// that is queued, each with its time in beats. A phrase lasts whole bars:
// the bar in which its last event lies, and the bars before it. A file the
// reader cannot parse is kept all the same and gives a phrase without
// events, one bar long.
//
// Threads: files and names arrive, and are answered, on the control thread,
// which alone reads the kept bytes and names. Each converted phrase is
// handed to the audio thread through a K7ListHandover of its own: the
// control thread publishes a new phrase, the audio thread takes it at the
// start of a block (adopt), and the phrase it played before is freed once
// it has provably moved past it. A published phrase never changes.

#include "K7Engine/K7ListHandover.h"
#include "qelBase/PausePoint.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace players {

constexpr int SlotCount = 12;
/// A name holds at most this many characters; its field, with the
/// terminator and zeros after it, is NameFieldBytes long.
constexpr int MaxNameLength = 125;
constexpr int NameFieldBytes = 128;

/// What a slot keeps of a file's events besides its notes.
enum class PhraseContent {
    Notes,
    /// Controllers and pitch bends as well.
    NotesControllersBends,
};

/// One event of a phrase.
struct SlotEvent
{
    /// The leading bytes of what is queued for it: a note's K7NoteHead; for
    /// a note-off {0x80, key, velocity, 0}; for a controller {0xB0,
    /// controller, value, 0}; for a bend a K7PitchEvent's first 12 bytes.
    alignas(4) uint8_t record[32];
    int32_t unused[2];
    /// Quarter notes from the phrase start.
    float time;

    uint8_t kind() const { return record[0]; }
    int key() const { return record[1]; }
};
static_assert(sizeof(SlotEvent) == 44 && offsetof(SlotEvent, time) == 40, "phrase event layout");

/// A slot's phrase as the audio thread plays it.
struct SlotPhrase
{
    /// In time order.
    std::vector<SlotEvent> events;
    /// Beats; whole bars.
    double length = 4.0;

    int count() const { return int(events.size()); }
    /// The first event whose time lies above `beats`; count() when none.
    int firstAfter(double beats) const;
};

/// Reads a file image into a phrase; the bytes are only read. `barBeats`:
/// the bar the phrase's length counts in.
std::unique_ptr<SlotPhrase> convertPhrase(const void* bytes, int length, PhraseContent content, double barBeats);

/// Where the audio thread holds a slot's event while it schedules it.
enum class SlotPausePoint { SchedulingEvent };

class PhraseSlots
{
public:
    explicit PhraseSlots(PhraseContent content);

    // -- Control thread --------------------------------------------------------------

    /// Keeps a copy of the bytes (none for length 0) and publishes their
    /// phrase. Slots outside 0..11 are ignored.
    void setFile(int slot, const void* bytes, int length, double barBeats);
    /// The name is the text up to its terminator or the given length; false
    /// (the old name kept) for a slot outside 0..11, no data, or a text
    /// longer than MaxNameLength.
    bool setName(int slot, const void* text, int length);
    /// The bytes as given; null and 0 when the slot has none.
    const uint8_t* file(int slot, int& length) const;
    /// NameFieldBytes bytes: the name, terminated, zeros after it.
    const char* nameField(int slot) const;
    /// The newest phrase of a slot (what was converted last).
    const SlotPhrase& latest(int slot) const;
    /// Frees the phrases the audio thread has left.
    void reclaim();

    // -- Audio thread ------------------------------------------------------------------

    /// Takes the phrases published since the last call; a bit per slot.
    uint32_t adopt();
    /// The phrase the audio thread plays; an empty one for a slot outside
    /// 0..11 or one never given a file.
    const SlotPhrase& playing(int slot) const;
    /// Passed while the audio thread holds an event of a phrase.
    void passScheduling() const { m_pause.pass(SlotPausePoint::SchedulingEvent); }

    /// Tests: holds the audio thread at its point.
    qel::PauseSlot<SlotPausePoint>& pausePoint() { return m_pause; }

private:
    struct Nothing
    {
    };

    PhraseContent m_content;
    std::array<K7ListHandover<SlotPhrase, Nothing>, SlotCount> m_phrases;
    std::array<std::vector<uint8_t>, SlotCount> m_files;
    char m_names[SlotCount][NameFieldBytes] = {};
    SlotPhrase m_empty;
    qel::PauseSlot<SlotPausePoint> m_pause;
};

/// Tempo and swing, as a phrase is scheduled with them.
struct PhraseTiming
{
    double beatsPerSample = 120.0 / (60.0 * 44100.0);
    double samplesPerBeat = 22050.0;
    /// 0..1: the odd steps of the grid come up to a third of a step late.
    double swingDepth = 0.0;
    /// The swing grid's step in beats.
    double swingPeriod = 0.125;
};

/// Where one phrase's playback stands: a position in beats and the index
/// of the next event.
///
/// The position is kept as a base plus whole frames, so that it reads the
/// same at any frame whatever block sizes led there, and every due frame
/// comes out the same at any block size.
///
/// Looping: when the cursor steps past the last event back to the first,
/// the position moves back by one phrase length, always (a phrase whose
/// events all lie at one time would otherwise be scheduled at the same
/// frame for ever). As a safety net, a playhead schedules at most one pass
/// of its phrase and one event more within a block; then it parks until
/// the next block.
class PhrasePlayhead
{
public:
    /// The position at frame `frame` of the block: beats within the phrase
    /// (below 0 once the next pass has been scheduled).
    double at(int frame, double beatsPerSample) const { return m_base + double(m_frames + frame) * beatsPerSample; }
    /// The position at the block's first frame becomes `beats`.
    void moveTo(double beats);
    /// A tempo change ahead: the position so far counts at the old rate.
    void rebase(double beatsPerSample);
    /// The block has run `frames` frames.
    void advance(int frames) { m_frames += frames; }

    /// Brings the position at the block's first frame into the phrase
    /// (0..length) and points the cursor at the first event after it; when
    /// none is left, at the first event of the next pass.
    void locate(const SlotPhrase& phrase, double beats);
    /// The cursor back to the first event, at position 0.
    void restart();

    struct Due
    {
        /// Null: nothing to schedule (no events, or parked).
        const SlotEvent* event = nullptr;
        /// Frames from the block's first frame.
        int frame = 0;
    };
    /// The event at the cursor, due from frame `frame` on, and the cursor
    /// on to the next.
    Due next(const SlotPhrase& phrase, int frame, const PhraseTiming& timing);

    /// At the start of every block: true when the playhead parked in the
    /// block before (the caller schedules again from frame 0).
    bool beginBlock();

    int cursor() const { return m_cursor; }

private:
    double m_base = 0.0;
    int64_t m_frames = 0;
    int m_cursor = 0;
    /// The cursor went past the last event: the next schedule is a pass on.
    bool m_wrapped = false;
    int m_scheduledInBlock = 0;
    bool m_parked = false;
};

/// A phrase time with the swing applied: T = t + triangle(t) x depth.
double swungTime(double time, const PhraseTiming& timing);

} // namespace players
