#pragma once
// A Standard MIDI File's notes as a piano-roll phrase: the notes are moved
// to the file's first bar, quantised to a sixteenth-of-a-half-beat or a
// triplet grid (whichever the note-ons sit nearer), and made monophonic.

#include "pianoroll/PianoRollPhrase.h"

#include <cstdint>

struct MidiFileEvent;
class K7MidiFileWriter;

namespace pianoroll {

/// Builds `out` from time-ordered events (times in quarter notes). A bar
/// is `barBeats` long. Notes past the 64 a phrase holds are dropped.
void importMidiEvents(const MidiFileEvent* events, int count, float barBeats, PianoRollPhrase& out);

/// Writes the phrase's unmuted notes that start inside it as a MIDI file
/// at `tempo`; the image is the writer's. Null, length 0, when no note is
/// written or the file does not fit the writer.
const uint8_t* exportPhraseMidi(const PianoRollPhrase& p, double tempo, K7MidiFileWriter& writer, int& length);

} // namespace pianoroll
