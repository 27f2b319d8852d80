#pragma once
// A Standard MIDI File's notes as a piano-roll phrase: the notes are moved
// to the file's first bar, quantised to a sixteenth-of-a-half-beat or a
// triplet grid (whichever the note-ons sit nearer), and made monophonic.

#include "pianoroll/PianoRollPhrase.h"

struct MidiFileEvent;

namespace pianoroll {

/// Builds `out` from time-ordered events (times in quarter notes). A bar
/// is `barBeats` long. Notes past the 64 a phrase holds are dropped.
void importMidiEvents(const MidiFileEvent* events, int count, float barBeats, PianoRollPhrase& out);

} // namespace pianoroll
