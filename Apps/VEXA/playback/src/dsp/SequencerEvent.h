#pragma once
// The timed MIDI event that clips, MIDI processors, the MIDI recorder and the
// event sequencers pass to each other as arrays (pointer and count), and the
// three-byte message a sequencer hands its DSP at the start of a block.
//
// Both are plain values with a fixed layout: code on either side of an array
// reads the fields by their place, so the static_asserts below pin them.

#include <cstddef>
#include <cstdint>

class qelMidiMessage;

/// Status bytes of the MIDI kinds the sequencer passes on (channel 1).
enum class MidiStatus : uint8_t {
    NoteOff = 0x80,
    NoteOn = 0x90,
    ControlChange = 0xB0,
    PitchBend = 0xE0,
};

struct SequencerEvent
{
    /// Values of `offset` that are not a number of frames.
    enum Offset : int32_t {
        /// The sequencer computes the swing offset when it first examines
        /// the event, and stores it here.
        SwingOffset = -1,
        /// No offset at all, whatever the swing (stored as 0 once examined).
        NoOffset = -2,
    };

    /// Frame of the event from the first frame of the block being rendered;
    /// negative when the event is late.
    int32_t frame;
    /// Frames added to `frame` when the event is due, or an Offset value.
    int32_t offset;
    /// Not interpreted by the sequencer: 0, or 1 for a DSP clip's controller
    /// resets.
    uint8_t tag;
    uint8_t status;
    uint8_t data1;
    uint8_t data2;

    /// The three MIDI bytes, contiguous, as the DSP takes them.
    const uint8_t* message() const { return &status; }
};

static_assert(sizeof(SequencerEvent) == 12, "arrays of events cross subsystems by pointer");
static_assert(offsetof(SequencerEvent, frame) == 0 && offsetof(SequencerEvent, offset) == 4
                  && offsetof(SequencerEvent, tag) == 8 && offsetof(SequencerEvent, status) == 9
                  && offsetof(SequencerEvent, data1) == 10 && offsetof(SequencerEvent, data2) == 11,
              "SequencerEvent layout");

/// A live message as an event record for now (frame 0, swing applied, tag
/// 1): notes as note-ons (a note-off with velocity 0), control changes and
/// pitch bends on channel 1; any other message gets the status 0xFD and no
/// data, and its user ignores it. The MIDI processors' recording and the
/// MIDI recorder share this one conversion.
SequencerEvent midiEventFromMessage(const qelMidiMessage& message);

/// Status of a record that carries no MIDI (midiEventFromMessage).
constexpr uint8_t NoMidiStatus = 0xFD;

/// A MIDI message for the start of the next block.
struct RawMidiMessage
{
    uint8_t status;
    uint8_t data1;
    uint8_t data2;

    /// Takes note on, note off, pitch bend and control change, each put on
    /// channel 1; a note off becomes a note on with velocity 0. Answers
    /// false, writing nothing, for every other kind and for an empty
    /// message. A data byte the message lacks reads as 0.
    bool assign(const qelMidiMessage& message);

    const uint8_t* bytes() const { return &status; }
};

static_assert(sizeof(RawMidiMessage) == 3 && offsetof(RawMidiMessage, data2) == 2, "RawMidiMessage layout");
