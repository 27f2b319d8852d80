#pragma once
// What the MIDI processors share: the channel-message bytes they test for,
// a module's own copy of an event it passes on changed, and delivery to one
// of the parts nested under a module.
//
// Events are passed on changed only in copies: the record a module received
// belongs to its caller (the patch, or the part above it, may hand the same
// record to the next part), so it is never written, not even for the call.

#include "K7Midi/K7MidiEvents.h"

#include "K7Engine/K7PartEntry.h"

#include <cstdint>
#include <cstring>

namespace midibyte {

constexpr uint8_t NoteOff = 0x80;
constexpr uint8_t NoteOn = 0x90;
constexpr uint8_t Controller = 0xB0;
constexpr uint8_t ChannelPressure = 0xD0;
constexpr uint8_t PitchBend = 0xE0;

constexpr int ModWheel = 1;
constexpr int Sustain = 64;
constexpr int Sostenuto = 66;
constexpr int SoftPedal = 67;
constexpr int AllSoundOff = 120;
constexpr int AllNotesOff = 123;

/// The top four bits: the message kind, or the engine record kind.
inline uint8_t kindOf(const uint8_t* event)
{
    return event[0] & 0xF0;
}
/// A note-off: 0x80, or 0x90 with velocity 0 (any channel).
inline bool isNoteOff(const uint8_t* event)
{
    const uint8_t kind = kindOf(event);
    return kind == NoteOff || (kind == NoteOn && event[2] == 0);
}
/// A controller message of the first channel with this controller number.
inline bool isController(const uint8_t* event, int controller)
{
    return event[0] == Controller && event[1] == controller;
}

} // namespace midibyte

/// A module's own copy of an event, as long as its kind says it is (52
/// bytes for a note with values, the engine's 32-byte record otherwise):
/// change it, send it, and the caller's record stays as it came.
struct MidiEventCopy
{
    /// Bytes a receiver may read of a record of this kind.
    static int recordSize(uint8_t kind) { return kind == uint8_t(K7MidiKind::ParamNote) ? 52 : 32; }

    /// At most `available` bytes are read (the rest reads as 0).
    explicit MidiEventCopy(const uint8_t* event, int available = 52)
    {
        const int size = recordSize(event[0]) < available ? recordSize(event[0]) : available;
        std::memcpy(bytes, event, std::size_t(size));
    }

    /// The note fields (first 32 bytes) of a note record.
    K7NoteHead note() const
    {
        K7NoteHead head;
        std::memcpy(&head, bytes, sizeof head);
        return head;
    }
    void setNote(const K7NoteHead& head) { std::memcpy(bytes, &head, sizeof head); }

    alignas(4) uint8_t bytes[52] = {};
};

/// The parts nested directly under a part, by their place (0 first), read
/// from the part list the audio thread took (K7PartEntry.h).
namespace nestedparts {

/// The number of parts directly under `self`; 0 for none.
int count(const K7PartEntry* self);
/// The entry of part `index` under `self`, or null.
const K7PartEntry* at(const K7PartEntry* self, int index);
/// Hands an event to that part alone: true when it has a module, is not
/// muted and takes MIDI.
bool sendTo(const K7PartEntry* self, int index, const uint8_t* event);

} // namespace nestedparts
