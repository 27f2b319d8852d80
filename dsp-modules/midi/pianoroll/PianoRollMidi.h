#pragma once
// A Standard MIDI File's notes as a piano-roll phrase: the notes are moved
// to the file's first bar, quantised to a sixteenth-of-a-half-beat or a
// triplet grid (whichever the note-ons sit nearer), and made monophonic.

#include "pianoroll/PianoRollPhrase.h"

#include "phrase/PhraseMidiExchange.h"

#include <cstdint>

struct MidiFileEvent;
class K7MidiFileWriter;

namespace pianoroll {

/// What a MIDI file cannot carry of each note exportPhraseMidi writes, in
/// order (at most MaxNotes): kept beside the file, it lets the import
/// restore the note's values, its place and the grid. Their count.
int exportRecords(const PianoRollPhrase& p, float grid, PhraseNoteRecord* out);

/// Builds `out` from time-ordered events (times in quarter notes). A bar
/// is `barBeats` long. Notes past the 64 a phrase holds are dropped. When
/// `records` hold one record per note-on, the notes stay where they are,
/// on the records' grid, with the records' values.
void importMidiEvents(const MidiFileEvent* events, int count, float barBeats, const PhraseNoteRecord* records,
                      int recordCount, PianoRollPhrase& out);

/// Writes the phrase's unmuted notes that start inside it as a MIDI file
/// at `tempo`; the image is the writer's. Null, length 0, when no note is
/// written or the file does not fit the writer.
const uint8_t* exportPhraseMidi(const PianoRollPhrase& p, double tempo, K7MidiFileWriter& writer, int& length);

} // namespace pianoroll
