#pragma once
// The records MIDI modules pass inside a patch, besides the three-byte
// channel messages: the notes, pitch events, wrapped raw messages and
// markers a module times through its event queue (K7MidiPartArp.h), and
// the notes with per-note values and the transpositions the pattern
// sequencers send to the parts nested under them.
//
// Every record begins with its kind byte. Queued kinds keep their due time
// (samples from the first frame of the block being processed; negative
// when late) and an id of the module's choosing at a word of their own;
// the layouts are binding (instruments read them by offset), so each is
// pinned by static_assert. Producers set the words they do not use to 0.

#include <cstddef>
#include <cstdint>

/// The kind bytes of the engine's MIDI records.
enum class K7MidiKind : uint8_t {
    /// A slot whose event was cancelled (queue only).
    Cancelled = 0x00,
    Note = 0x10,
    Transpose = 0x20,
    Pitch = 0x30,
    ParamNote = 0x60,
    /// Commands to a module's own queue; never queued.
    QueueControl = 0x70,
    /// A wrapped three-byte message (queue only; the bytes go out alone).
    RawMidi = 0x80,
    /// A module's own timing mark; nothing goes out.
    Marker = 0xA0,
};

/// The first 32 bytes of every note record: what an instrument receives
/// of a note.
struct K7NoteHead
{
    uint8_t kind = uint8_t(K7MidiKind::Note);
    uint8_t key = 0;
    /// 1..127.
    uint8_t velocity = 0;
    uint8_t zero = 0;
    /// Semitones added to the key for the pitch.
    int32_t keyOffset = 0;
    /// Fractional semitones.
    float pitchOffset = 0.0f;
    /// 1 is unity.
    float gain = 1.0f;
    /// A note: set for notes their producer never follows with a note-off.
    /// A note with values: the voice flag.
    uint8_t oneShot = 0;
    uint8_t reserved[3] = {};
    /// Meaning given by the producing module.
    int32_t moduleWord1 = 0;
    int32_t moduleWord2 = 0;
    /// 0: the instrument alternates by itself; n > 0: alternation n - 1.
    int32_t alternation = 0;
};
static_assert(sizeof(K7NoteHead) == 32 && offsetof(K7NoteHead, oneShot) == 16
                  && offsetof(K7NoteHead, alternation) == 28,
              "note layout");

/// A note start, with the words it keeps in a queue.
struct K7NoteEvent
{
    K7NoteHead note;
    int32_t due = 0;
    int32_t id = 0;
    /// Carried with the queued note, not read by the queue.
    int32_t carried = 0;
};
static_assert(sizeof(K7NoteEvent) == 44 && offsetof(K7NoteEvent, due) == 32 && offsetof(K7NoteEvent, id) == 36,
              "note event words");

/// The pitch state: bend range and bend.
struct K7PitchEvent
{
    uint8_t kind = uint8_t(K7MidiKind::Pitch);
    /// Upward range in semitones.
    uint8_t rangeUp = 0;
    uint8_t rangeDown = 0;
    uint8_t zero = 0;
    /// -1..1; positive values scale by the upward range.
    float bend = 0.0f;
    /// Passed on unchanged.
    float value = 0.0f;
    int32_t due = 0;
    int32_t id = 0;
};
static_assert(sizeof(K7PitchEvent) == 20 && offsetof(K7PitchEvent, due) == 12, "pitch event layout");

/// A channel message timed through a queue. One whose status is exactly
/// 0x80 is a wrapped note-off, which the queue's controls single out.
struct K7RawMidiEvent
{
    uint8_t kind = uint8_t(K7MidiKind::RawMidi);
    uint8_t status = 0;
    uint8_t data1 = 0;
    uint8_t data2 = 0;
    int32_t zero = 0;
    int32_t due = 0;
    int32_t id = 0;

    bool isNoteOff() const { return status == 0x80; }
};
static_assert(sizeof(K7RawMidiEvent) == 16 && offsetof(K7RawMidiEvent, due) == 8, "raw event layout");

/// A module's own mark in its queue, with 12 bytes of its own.
struct K7MarkerEvent
{
    uint8_t kind = uint8_t(K7MidiKind::Marker);
    uint8_t code = 0;
    uint8_t zero[2] = {};
    int32_t due = 0;
    int32_t id = 0;
    int32_t words[3] = {};
};
static_assert(sizeof(K7MarkerEvent) == 24 && offsetof(K7MarkerEvent, due) == 4, "marker layout");

/// The sub-commands of a queue control (byte 1; byte 2 is the argument).
enum class K7QueueCommand : uint8_t {
    /// Empties the queue.
    Clear = 0,
    /// Cancels every event whose id equals the argument.
    CancelById = 1,
    /// Cancels every event but the wrapped note-offs.
    CancelAllButNoteOffs = 2,
    /// Cancels the wrapped note-offs of the argument key.
    CancelNoteOffsForKey = 3,
    /// As CancelAllButNoteOffs, then every wrapped note-off falls due now.
    ReleaseNoteOffsNow = 4,
    /// Cancels the wrapped note-offs of the argument key due at or after
    /// the last note queued.
    CancelLaterNoteOffsForKey = 5,
    /// Cancels the notes, pitch events and markers.
    CancelNotesAndMarkers = 6,
    /// As CancelNotesAndMarkers, then every wrapped note-off falls due now.
    CancelNotesReleaseNoteOffs = 7,
    /// Cancels the wrapped raw messages whose id equals the argument.
    CancelRawById = 8,
};

/// A command to a module's own queue (kind 0x70).
struct K7QueueControl
{
    uint8_t kind = uint8_t(K7MidiKind::QueueControl);
    uint8_t command = 0;
    uint8_t argument = 0;
    uint8_t zero = 0;
};

/// A note followed by values for the instrument.
struct K7ParamNoteEvent
{
    K7ParamNoteEvent() { note.kind = uint8_t(K7MidiKind::ParamNote); }

    K7NoteHead note;
    /// 0..1, 0.5 centre.
    float pan = 0.5f;
    /// 0..1.
    float filter = 0.0f;
    float decay = 0.0f;
    /// Beats, 0 or negative.
    float lateness = 0.0f;
    int32_t zeroWord = 0;
};
static_assert(sizeof(K7ParamNoteEvent) == 52 && offsetof(K7ParamNoteEvent, pan) == 32, "param note layout");

/// A change of pitch of the notes sounding, in place of a new note.
struct K7TransposeEvent
{
    uint8_t kind = uint8_t(K7MidiKind::Transpose);
    uint8_t zero[3] = {};
    float semitones = 0.0f;
    uint16_t one = 1;
    uint16_t zeroHalf = 0;
};
static_assert(sizeof(K7TransposeEvent) == 12, "transpose layout");

/// The message sent just before the note of a note that glides from the
/// previous one: controller 84 with the value byte 0x80.
constexpr uint8_t k7GlideMessage[4] = {0xB0, 0x54, 0x80, 0x00};
