#pragma once
// The phrase sequencer's pattern: up to 1024 timed events with a loop
// window, in beats (quarter notes), and the operations that reshape one.
//
// The records are the unit of the sequencer's data rows, backups,
// clipboard, undo snapshots and MIDI import, so their layouts are binding
// (little-endian, pinned below). Events are kept sorted by start by every
// editing path. Patterns span at most 16 beats (four bars of 4/4).
//
// Everything here works on a pattern in the caller's hands: plain data, no
// threads. The sequencer edits its control thread's copies with these and
// publishes the result to the audio thread whole (PhrasePatternBank).

#include <cstdint>

/// Flag bits of a phrase event.
enum PhraseEventFlag : int32_t {
    PhraseMuted = 1,
    /// The note glides (legato) from the previous one.
    PhraseGlide = 2,
    /// Written by the current recording pass, key still held.
    PhraseRecorded = 4,
    /// Edited; overlaps with it not resolved yet.
    PhraseUnresolved = 0x80,
};

/// Pitch values of controller events (note pitches are 0..79, key - 48).
enum PhraseControllerPitch : int32_t {
    PhraseModulation = 128,
    PhraseSustain = 129,
    PhrasePitchBend = 130,
};

struct PhraseEvent
{
    float start = 0.0f;
    float length = 0.25f;
    /// 0..79 (key - 48), or a PhraseControllerPitch.
    int32_t pitch = 0;
    /// 0..1; a controller's value 0..127; a bend's low data byte.
    float velocity = 1.0f;
    /// 0..1; a bend's high data byte.
    float pan = 0.5f;
    float cutoff = 1.0f;
    float decay = 1.0f;
    int32_t flags = 0;

    bool isController() const { return pitch >= PhraseModulation; }
    float end() const { return start + length; }
};
static_assert(sizeof(PhraseEvent) == 32, "event layout");

struct PhrasePattern
{
    static constexpr int MaxEvents = 1024;
    /// Bytes before the events.
    static constexpr int HeaderBytes = 12;
    /// The longest pattern, in beats.
    static constexpr float MaxBeats = 16.0f;

    int32_t count = 0;
    float loopEnd = 8.0f;
    float loopStart = 0.0f;
    PhraseEvent events[MaxEvents];

    float loopLength() const { return loopEnd - loopStart; }
    bool empty() const { return count <= 0; }
    /// Bytes of the used part (the data row's length).
    int usedBytes() const { return HeaderBytes + int(sizeof(PhraseEvent)) * count; }
};
static_assert(sizeof(PhrasePattern) == 32780, "pattern layout");

/// Whether edits resolve overlaps at once or mark the edited event for a
/// later resolution (PhraseUnresolved).
enum class PhraseOverlaps { ResolveNow, MarkForLater };

// ---------------------------------------------------------------------------

/// Reads a data row: its header, then count events. False, `out`
/// untouched, unless the bytes hold the header and every event they count
/// (count 0..1024), every value is a finite number and the loop is a
/// window of at least 0.01 beat from beat 0 or later.
bool phraseReadRow(const void* data, int length, PhrasePattern& out);

/// The index of the first event whose start lies at or after the loop
/// start; -1 when none, or when that start lies within 0.05 beat of the
/// loop end.
int phraseFirstInLoop(const PhrasePattern& p);

/// Moves every event whose start lies before an earlier one's ahead of it
/// (the order of equal starts is the exchange order's); `tracked` follows
/// its event and its new index is returned (-1 stays -1).
int phraseSort(PhrasePattern& p, int tracked);

/// Resolves the overlaps of events of one pitch, keeping event `keep`
/// (may be -1): an event reaching over a kept, recorded or unresolved one
/// ends where that one starts, or goes when both start together; any other
/// event starting inside (or with) an earlier-listed one goes. Then no event
/// reaches past beat 16 and no event stays marked unresolved. Returns
/// keep's new index (-1 when it went).
int phraseResolveOverlaps(PhrasePattern& p, int keep);

/// Removes event `index` (later events move down); nothing outside.
void phraseRemove(PhrasePattern& p, int index);

/// Appends the default event with the given start, pitch, velocity and
/// length; -1 when the pattern is full.
int phraseAppend(PhrasePattern& p, float start, int pitch, float velocity, float length);

/// Starts and ends onto the grid.
void phraseQuantise(PhrasePattern& p, float grid);

/// Moves every note onto the nearest tone of the triad over the pattern's
/// lowest note (third: 3 minor, 4 major), folded into 0..79. Controller
/// events stay as they are.
void phraseFitToTriad(PhrasePattern& p, int third);

/// Adds `semitones` to every note whose result stays within 0..79.
void phraseShiftNotes(PhrasePattern& p, int semitones);

/// Fills 16 beats with repetitions of the loop window (its length taken
/// as 1, 2, 4 or 8 beats). False, unchanged, when the result would exceed
/// 1024 events.
bool phraseCopyToFourBars(PhrasePattern& p);

/// Loop edits from a fraction of 16 beats, onto whole beats, keeping the
/// window at least one beat long.
void phraseSetLoopStart(PhrasePattern& p, float fraction);
void phraseSetLoopEnd(PhrasePattern& p, float fraction);
