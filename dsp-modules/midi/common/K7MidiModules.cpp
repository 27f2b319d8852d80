/*
 * Holds one constant table that pairs the name of each MIDI module type with a function that
 * creates it. One function passes the rows to bindModuleCreator, and the other hands the table out
 * for reading. Both work from the same rows, so what is registered and what is listed cannot
 * differ.
 */
#include "K7Midi/K7MidiModules.h"

#include "arpeggiator/Arpeggiator.h"
#include "automation/LoopAutomator.h"
#include "chord/ChordProcessor.h"
#include "groove/KillerMasterGroove.h"
#include "pianoroll/MonoPianoRoll.h"
#include "players/ChordDetection.h"
#include "players/DrumPlayer.h"
#include "players/PhrasePlayer.h"
#include "phrase/PolyPhraseSeq.h"
#include "slice/RexPlayer.h"
#include "slice/SliceSequencer.h"
#include "step/MonoStepSequencer.h"
#include "step/PolyStepSequencer.h"
#include "step/SimpleDrumSequencer.h"
#include "processors/AlternationControl.h"
#include "processors/ControllerToNote.h"
#include "processors/FilterGroup.h"
#include "processors/LegatoIntervalControl.h"
#include "processors/MidiChord.h"
#include "processors/MidiTransformer.h"
#include "processors/SustainResonance.h"
#include "processors/SympatheticResonance.h"
#include "processors/TestArp.h"
#include "processors/Thru.h"
#include "tuning/TuningScales.h"

namespace {

// One row per MIDI module type; a family joins by adding its rows.
const K7MidiModuleType kMidiModuleTypes[] = {
    // MIDI processors
    {"Arpeggiator", &k7CreateModule<Arpeggiator>},
    {"FilterGroup", &k7CreateModule<FilterGroup>},
    {"AlternationControl", &k7CreateModule<AlternationControl>},
    {"LegatoIntervalControl", &k7CreateModule<LegatoIntervalControl>},
    {"MidiChord", &k7CreateModule<MidiChord>},
    {"MidiTransformer", &k7CreateModule<MidiTransformer>},
    {"ControllerToNote", &k7CreateModule<ControllerToNote>},
    {"SustainResonance", &k7CreateModule<SustainResonance>},
    {"SympatheticResonance", &k7CreateModule<SympatheticResonance>},
    {"TestArp", &k7CreateModule<TestArp>},
    {"Thru", &k7CreateModule<Thru>},
    {"TuningScales", &k7CreateModule<TuningScales>},
    {"KillerMasterGroove", &k7CreateModule<KillerMasterGroove>},
    // Pattern sequencers
    {"ChordProcessor", &k7CreateModule<ChordProcessor>},
    {"ChordDetection", &k7CreateModule<ChordDetection>},
    {"PhrasePlayer", &k7CreateModule<PhrasePlayer>},
    {"DrumPlayer", &k7CreateModule<DrumPlayer>},
    {"PolyPhraseSeq", &k7CreateModule<PolyPhraseSeq>},
    {"PolyStepSequencer", &k7CreateModule<PolyStepSequencer>},
    {"SimpleDrumSequencer", &k7CreateModule<SimpleDrumSequencer>},
    {"SliceSequencer", &k7CreateModule<SliceSequencer>},
    {"MonoStepSequencer", &k7CreateModule<MonoStepSequencer>},
    {"RexPlayer", &k7CreateModule<RexPlayer>},
    {"LoopAutomator", &k7CreateModule<LoopAutomator>},
    {"MonoPianoRoll", &k7CreateModule<MonoPianoRoll>},
};

} // namespace

// Nothing is bound until this is called, so it has to run before a module is created by name. The
// names are string literals and outlive the registration.
void k7RegisterMidiModules()
{
    for (const K7MidiModuleType& type : kMidiModuleTypes)
        bindModuleCreator(type.name, type.creator);
}

// The table has static storage: the pointer stays valid for the whole run, and the caller must
// neither free nor change it.
const K7MidiModuleType* k7MidiModuleTypes(int& count)
{
    // The count comes from the array's own size, so a new row is included without a second number
    // to keep in step.
    count = int(sizeof(kMidiModuleTypes) / sizeof(kMidiModuleTypes[0]));
    return kMidiModuleTypes;
}
