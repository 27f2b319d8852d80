#pragma once
// The element of a patch's part list, and the way MIDI passes from a MIDI
// processor to the parts nested under it.
//
// A part list is an array of (number of parts + 1) entries whose last entry
// has no record. It is a pre-order flattened tree: an entry's `children`
// says how many of the entries right after it nest under it (their own
// nested entries included). Each part receives the address of its own entry
// with the data message 'K7pc' whenever the audio thread takes a new list
// into use, and may then read the entries after it on the audio thread: a
// list never changes once the patch published it.

#include "K7Engine/K7PartRecord.h"

#include <cstdint>

struct K7PartEntry
{
    K7PartEntry() = default;
    /// Copies the record pointer and the children value; the target keeps
    /// its own owns flag.
    K7PartEntry& operator=(const K7PartEntry& other)
    {
        record = other.record;
        children = other.children;
        return *this;
    }
    K7PartEntry(const K7PartEntry&) = delete;
    /// Destroys the record when the entry owns it.
    ~K7PartEntry();

    K7PartRecord* record = nullptr;
    /// A bool kept in a 32-bit word.
    int32_t owns = 1;
    int32_t children = 0;
};

/// One engine MIDI event as the patch passes it to its parts: a three-byte
/// short message, a 28-byte extended note (kind 0x10) or a 12-byte pitch
/// state (kind 0x30), always in a zero-filled record of 32 bytes so that no
/// receiver reads past what it was given.
struct alignas(4) K7EngineEvent
{
    static constexpr uint8_t ExtendedNote = 0x10;
    static constexpr uint8_t PitchState = 0x30;
    /// A note with per-note values for the instrument (52 bytes), which
    /// the pattern sequencers send.
    static constexpr uint8_t ParamNote = 0x60;

    uint8_t bytes[32] = {};

    K7EngineEvent() = default;
    K7EngineEvent(uint8_t status, uint8_t data1, uint8_t data2)
    {
        bytes[0] = status;
        bytes[1] = data1;
        bytes[2] = data2;
    }
    const uint8_t* data() const { return bytes; }
};

/// Whether an instrument part of the sender's patch is soloed, as the
/// sender saw it when it sent.
enum class K7PatchSolo { None, Instrument };

class K7MidiOutputs
{
public:
    /// Audio thread. Offers an event to the parts nested under `sender`
    /// (entry + 1, then past each child's own children, while within the
    /// sender's children): a child that receives MIDI gets it through its
    /// module's receiveMidi unless it is muted; a muted MIDI processor passes
    /// it on to its own children in the same way, without the solo rule.
    ///
    /// The solo rule, as at the patch's input: while an instrument is
    /// soloed, a note start (an engine note 0x10 or 0x60, or a note-on with
    /// a velocity) reaches only soloed parts and groups. Everything else,
    /// note-offs included, reaches every part that is not muted, so that a
    /// note begun before the solo still ends.
    ///
    /// Events are records of at least 32 bytes (K7EngineEvent), longer for
    /// the kinds that say so.
    static void send(const K7PartEntry* sender, const uint8_t* event, K7PatchSolo solo = K7PatchSolo::None);
    /// Whether the solo rule withholds `event` from parts that are not soloed.
    static bool startsNote(const uint8_t* event);
};
