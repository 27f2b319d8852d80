#pragma once
// Chord patterns to and from Standard MIDI Files (control thread).
//
// Import: every note of the file becomes a step whose step key is the note
// number (a note-on a start, its note-off an end); the loop runs to the bar
// after the last note.
//
// Export: what playback would play of one pass of the loop with the chord
// sounding now: each step's notes (strums spread by their delays, the
// arpeggio walked as playback walks it), as a type 1 file at 480 ticks per
// quarter note with a tempo track and a second track of notes.

#include "chord/ChordEngine.h"
#include "chord/ChordPattern.h"

#include "K7Base/k7Random.h"

#include <cstdint>

class K7MidiFileWriter;

namespace chord {

/// Reads a file image into `out`: false, with `out` unchanged, for an image
/// the reader cannot parse or one without notes. A file of more than 512
/// note events keeps its first steps whole (each start with its end) up to
/// 512 events. barBeats: the bar length the loop end is rounded up to.
bool importPattern(const void* image, int length, double barBeats, ChordPattern& out);

/// What the export plays with: the chord sounding and the settings.
struct ExportChord
{
    /// The chord's notes, lowest first (count 0..10).
    int notes[MaxVoices] = {};
    int count = 0;
    int rootPitchClass = 0;
    int playedVelocity = 100;
    float velocityHumanize = 0.0f;
    /// Semitones added to every chord note.
    int transposition = 24;
    double sampleRate = 44100.0;
    double samplesPerBeat = 22050.0;
    double tempo = 120.0;
    /// Seconds between the notes of an even strum.
    double chordTime = 0.002;
};

/// Writes one pattern as played with `chord` into `writer` (which must be
/// fresh) and answers the file bytes through finish: null when the writer
/// ran out of room.
const uint8_t* exportPattern(const ChordPattern& pattern, const ExportChord& chord, K7Rand15& random,
                             K7MidiFileWriter& writer, int* length);

} // namespace chord
