/*
 * Starts a sequencer's MIDI file by opening it, then adding the tempo, then beginning the named
 * track; the first step that fails ends the chain with false.
 */
#include "K7Midi/SequencerMidiFile.h"

#include "K7Base/K7MidiFileWriter.h"

const char* const k7SequencerExportTrack = "Toldrin";
const char* const k7SequencerExportNotice = "Pattern exported by the Varnel pattern sequencer";

bool k7BeginSequencerExport(K7MidiFileWriter& writer, double tempo, const char* sequencerTrack)
{
    return writer.beginFile(k7SequencerExportTrack, k7SequencerExportNotice, k7SequencerExportTicks)
           && writer.addTempo(tempo, 0, 0) && writer.beginTrack(sequencerTrack);
}
