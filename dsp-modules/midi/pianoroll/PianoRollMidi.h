#pragma once
// A Standard MIDI File's notes as a piano-roll phrase: the notes are moved
// to the file's first bar, quantised to a sixteenth-of-a-half-beat or a
// triplet grid (whichever the note-ons sit nearer), and made monophonic.

#include "pianoroll/PianoRollPhrase.h"

#include <cstdint>

struct MidiFileEvent;
class K7MidiFileWriter;

namespace pianoroll {

/// What a MIDI file cannot carry of an exported note, one record per note
/// written, in order: kept beside the file, it lets the import restore the
/// note's values, its place and the grid.
struct ExportRecord
{
    float zero0 = 0.0f;
    float decay = 1.0f;
    float filter = 1.0f;
    float one = 1.0f;
    float pan = 0.0f;
    float zero1 = 0.0f;
    float zero2 = 0.0f;
    int32_t reserved = 0;
    /// The editor's grid in beats.
    float grid = 0.25f;
    /// 1 or 0.
    float glide = 0.0f;
    float zero3 = 0.0f;
};
static_assert(sizeof(ExportRecord) == 44, "export record layout");

/// The records of the notes exportPhraseMidi writes (at most MaxNotes);
/// their count.
int exportRecords(const PianoRollPhrase& p, float grid, ExportRecord* out);

/// Builds `out` from time-ordered events (times in quarter notes). A bar
/// is `barBeats` long. Notes past the 64 a phrase holds are dropped. When
/// `records` hold one record per note-on, the notes stay where they are,
/// on the records' grid, with the records' values.
void importMidiEvents(const MidiFileEvent* events, int count, float barBeats, const ExportRecord* records,
                      int recordCount, PianoRollPhrase& out);

/// Writes the phrase's unmuted notes that start inside it as a MIDI file
/// at `tempo`; the image is the writer's. Null, length 0, when no note is
/// written or the file does not fit the writer.
const uint8_t* exportPhraseMidi(const PianoRollPhrase& p, double tempo, K7MidiFileWriter& writer, int& length);

} // namespace pianoroll
