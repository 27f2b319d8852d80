#pragma once
// Reading the 32-byte note record an instrument is given (K7NoteHead, the
// MIDI family's layout), or making one of a plain MIDI note-on.

#include "K7Midi/K7MidiEvents.h"

#include <cmath>
#include <cstdint>
#include <cstring>

/// The note record at the head of an event, its floats made finite (a gain
/// that is not a number is 0, a pitch offset 0).
inline K7NoteHead k7ReadNote(const uint8_t* event)
{
    K7NoteHead note;
    std::memcpy(&note, event, sizeof note);
    if (!std::isfinite(note.gain))
        note.gain = 0.0f;
    if (!std::isfinite(note.pitchOffset))
        note.pitchOffset = 0.0f;
    return note;
}

/// The note record a plain MIDI note-on (0x90 with a velocity) starts its
/// note as: its key and velocity, the rest as a record's defaults (unit gain).
inline K7NoteHead k7NoteOfMidi(const uint8_t* event)
{
    K7NoteHead note;
    note.key = event[1] & 0x7F;
    note.velocity = event[2] & 0x7F;
    return note;
}

/// The bend (-1 ... 1 over the ranges in bytes 1 and 2) and the extra
/// semitones of a pitch event (K7PitchEvent); false, with nothing read, when
/// either is not a finite number.
inline bool k7ReadPitch(const uint8_t* event, float& bend, float& semitones)
{
    K7PitchEvent pitch;
    std::memcpy(&pitch, event, sizeof pitch);
    if (!std::isfinite(pitch.bend) || !std::isfinite(pitch.value))
        return false;
    bend = pitch.bend;
    semitones = pitch.value;
    return true;
}
