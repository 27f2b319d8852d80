#include "K7Midi/K7MidiModules.h"

#include "arpeggiator/Arpeggiator.h"
#include "chord/ChordProcessor.h"
#include "phrase/PolyPhraseSeq.h"

namespace {

// One row per MIDI module type; a family joins by adding its rows.
const K7MidiModuleType kMidiModuleTypes[] = {
    // MIDI processors
    {"Arpeggiator", &k7CreateModule<Arpeggiator>},
    // Pattern sequencers
    {"ChordProcessor", &k7CreateModule<ChordProcessor>},
    {"PolyPhraseSeq", &k7CreateModule<PolyPhraseSeq>},
};

} // namespace

void k7RegisterMidiModules()
{
    for (const K7MidiModuleType& type : kMidiModuleTypes)
        bindModuleCreator(type.name, type.creator);
}

const K7MidiModuleType* k7MidiModuleTypes(int& count)
{
    count = int(sizeof(kMidiModuleTypes) / sizeof(kMidiModuleTypes[0]));
    return kMidiModuleTypes;
}
