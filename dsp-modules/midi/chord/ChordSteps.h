#pragma once
// What a chord pattern's step plays of the current chord: its step key says
// which of the chord's notes (counted from the lowest) sound, and moves the
// arpeggio pointer that later steps read. Playback and the MIDI export use
// the same walk, so a file holds what playback plays.
//
// Step keys:
//   0..7      strum over all notes but the lowest (strum type 0 or 1
//             upward, 2 and above downward)
//   8, 9      the lowest note
//   10..13    an arpeggio position from the order tables
//   14..22    strum over all notes
//   36..53    pointer moves: set, step, order tables, random
//   58        ping-pong walk of the pointer
//   60..75    the note at the pointer, alone or with a partner; 74 every
//             note; 75 every note but the lowest
//   84..94    the note of that number (84 the lowest)
//   96..101   the note at the pointer
// Every other key plays nothing. With no chord notes nothing plays and the
// pointer stays where it is.
//
// Plain values owned by one thread; nothing allocates.

#include "chord/ChordEngine.h"

#include "K7Base/k7Random.h"

#include <cstdint>

namespace chord {

/// The notes one step plays: positions in the chord's notes (0 = lowest),
/// in the order they sound.
struct StepNotes
{
    int count = 0;
    uint8_t position[MaxVoices] = {};
    /// Spaced by the strum delays.
    bool strum = false;
};

class ChordArpeggio
{
public:
    /// Pointer 0, counters 0, ping-pong upward.
    void reset();
    /// What `key` plays of `notes` chord notes, with the pointer moves it
    /// makes.
    StepNotes play(int key, int strumType, int notes, K7Rand15& random);

    int pointer() const { return m_pointer; }

private:
    void strum(StepNotes& out, int from, int notes, int strumType) const;
    void add(StepNotes& out, int position, int notes) const;

    int m_pointer = 0;
    /// Order-table counters 1..3 (index 0 unused), each 0..3.
    int m_counters[4] = {};
    bool m_upward = true;
};

/// The notes each step key (0..127) has sounding, up to ten per key, so
/// that the step's end can release them.
class SoundingSteps
{
public:
    static constexpr int StepKeys = 128;
    static constexpr int PerStepKey = 10;

    /// A chord note and the key that was sent for it.
    struct Note
    {
        int16_t note = -1;
        int16_t key = -1;
    };

    /// Records a note of a step key in its first free place. When all ten
    /// sound, the last place is taken over: answers the key sounding there,
    /// which the caller must end first; else -1. A step key outside 0..127
    /// records nothing (-1).
    int record(int stepKey, int note, int key);
    /// Calls end(Note) for each note of the step key, then frees them.
    template <class End>
    void release(int stepKey, End end)
    {
        if (stepKey < 0 || stepKey >= StepKeys)
            return;
        Note* notes = m_notes[stepKey];
        for (int i = 0; i < PerStepKey && notes[i].note >= 0; ++i) {
            end(notes[i]);
            notes[i] = Note{};
        }
    }
    void clear();

private:
    Note m_notes[StepKeys][PerStepKey];
};

/// Delays in samples of a strum's notes, in strum order. An even strum
/// spaces them by the chord time; a random one (type 0) starts again at 0 on
/// the first note of the chord's root and adds a random part of half the
/// chord time before each other note.
void strumDelays(const int* keys, int count, int strumType, int rootPitchClass, double sampleRate,
                 double chordTime, K7Rand15& random, int* delays);

/// A step's velocity: the played velocity scaled by the step's (90 is
/// unity), blended toward a random level by the humanize depth; 1..127.
int stepVelocity(int playedVelocity, int stepVelocity, float humanize, K7Rand15& random);

} // namespace chord
