#pragma once
// The opening every pattern sequencer's MIDI export shares: a type 1 file at
// 480 ticks per quarter note whose first track carries the notice, the name
// "Toldrin" and the tempo, and whose second track, named after the
// sequencer, then takes the notes.

class K7MidiFileWriter;

/// Ticks per quarter note of the sequencers' exports.
constexpr int k7SequencerExportTicks = 480;

/// Writes the tempo track into a fresh writer (its previous content is
/// dropped) and opens the note track named `trackName`, at beat 0; false
/// when the writer has no room or the tempo does not fit a MIDI file.
bool k7BeginSequencerExport(K7MidiFileWriter& writer, double tempo, const char* trackName);
