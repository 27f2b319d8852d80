#pragma once
// Phrase patterns to and from Standard MIDI Files, and the per-note
// records that carry what a MIDI file cannot (pan, cutoff, decay).
//
// Export writes the notes of the loop window, in time order, as the second
// track of a pattern export (SequencerMidiExport.h); controller events go out
// as the controller and pitch-bend messages they stand for. The note
// records list the same notes in the order of their note-ons, so that an
// import handed the records back restores every value. Import reads the
// notes of a file (keys 48 and up) into a pattern of up to 16 beats whose
// loop ends on the bar after the last note-off.
//
// Control thread; plain functions over the caller's objects.

#include "phrase/PhrasePattern.h"

#include <cstdint>
#include <vector>

class K7MidiFileWriter;
struct MidiFileEvent;

/// What an export keeps of a note beside the file (44 bytes).
struct PhraseNoteRecord
{
    float zero0 = 0.0f;
    float decay = 0.0f;
    float cutoff = 0.0f;
    float one = 1.0f;
    float pan = 0.0f;
    float zero5 = 0.0f;
    float zero6 = 0.0f;
    int32_t unused = 0;
    /// The edit grid in beats at the export.
    float grid = 0.0f;
    /// 1 or 0: the piano roll's glide (the phrase sequencer has none).
    float glide = 0.0f;
    float zero10 = 0.0f;
};
static_assert(sizeof(PhraseNoteRecord) == 44, "note record layout");

/// The name of an export's note track.
extern const char* const kPhraseExportTrack;

/// Writes the pattern as a file image with `writer` (which keeps it until
/// its next use) and returns it with its length; null, with nothing
/// written, when no event of the loop window is to be written, and null
/// when the file does not fit the writer.
const uint8_t* phraseExportMidi(const PhrasePattern& p, double tempo, K7MidiFileWriter& writer, int& length);

/// The note records of the pattern's export, in the order of its note-ons.
std::vector<PhraseNoteRecord> phraseNoteRecords(const PhrasePattern& p, float grid);

/// Reads the notes of one merged track into `out`, overlaps resolved.
/// Notes take `grid` as their length until their note-off; `records` (may
/// be empty) give their pan, cutoff and decay when there is one per
/// note-on of the file.
void phraseImportMidi(const MidiFileEvent* events, int count, float grid,
                      const std::vector<PhraseNoteRecord>& records, PhrasePattern& out);
