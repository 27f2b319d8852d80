#include "K7Midi/SequencerMidiExport.h"

#include "K7Base/K7MidiFileWriter.h"

namespace {
const char kNotice[] = "Copyright (c) Varnel. Exported from a Varnel pattern sequencer.";
} // namespace

bool k7BeginSequencerExport(K7MidiFileWriter& writer, double tempo, const char* trackName)
{
    if (!writer.beginFile("Toldrin", kNotice, k7SequencerExportTicks))
        return false;
    // No time signature: the patterns know beats, not bars. A tempo the file
    // cannot hold would leave it to read as 120 BPM, so that is no file either.
    if (!writer.addTempo(tempo, 0, 4))
        return false;
    return writer.beginTrack(trackName) && !writer.droppedData();
}
