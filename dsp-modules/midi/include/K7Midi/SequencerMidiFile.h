#pragma once
// The shape every pattern sequencer's MIDI export shares: a format 1
// Standard MIDI File at 480 ticks per quarter note whose first track,
// "Toldrin", carries a fixed notice and the tempo, and whose second track,
// named after the sequencer, carries the notes.

class K7MidiFileWriter;

/// Ticks per quarter note of a pattern export.
constexpr int k7SequencerExportTicks = 480;
/// The name of an export's first track.
extern const char* const k7SequencerExportTrack;
/// The notice an export's first track carries.
extern const char* const k7SequencerExportNotice;

/// Begins the file on `writer` (its previous content is dropped): the first
/// track with the notice, the name and the tempo (no time signature), then
/// the second track, named `sequencerTrack`, open for events at beat 0.
/// False when the writer cannot take it (no buffer, or a tempo the file
/// cannot hold).
bool k7BeginSequencerExport(K7MidiFileWriter& writer, double tempo, const char* sequencerTrack);
