/*
 * Lists the instrument modules by type name, each with the function that creates it, and binds
 * them all in one pass. The table ends in a row of null pointers; registration and the list handed
 * to callers both count the rows up to it, so a new row takes part in both without a count to
 * maintain. Callers get the static table itself and must not free it.
 */
#include "K7Instruments/K7InstrumentModules.h"

#include "analogue/AnaloguePoly.h"
#include "audioinput/AudioInputSynth.h"
#include "bass/VintageBassline.h"
#include "drums/DrumModule.h"
#include "keys/ElectricPianoModel.h"
#include "keys/TonewheelOrgan.h"
#include "simple/FMSynth.h"
#include "simple/PhysicalModel.h"
#include "simple/TestSynth.h"
#include "slices/Preview.h"
#include "slices/Scratcher.h"
#include "slices/SlicePlayer.h"
#include "slices/Stretcher.h"
#include "synths/Sampler.h"
#include "synths/SuperAnalog.h"
#include "voice/VocalCords.h"
#include "voice/VocalSynth.h"

namespace {

// One row per instrument type, before the end row; a module joins by adding
// its row here.
const K7InstrumentModuleType kInstrumentModuleTypes[] = {
    {"AnaloguePoly", &k7CreateModule<AnaloguePoly>},
    {"AudioInputSynth", &k7CreateModule<AudioInputSynth>},
    {"DrumModule", &k7CreateModule<DrumModule>},
    {"ElectricPianoModel", &k7CreateModule<ElectricPianoModel>},
    {"FMSynth", &k7CreateModule<FMSynth>},
    {"PhysicalModel", &k7CreateModule<PhysicalModel>},
    {"Preview", &k7CreateModule<Preview>},
    {"Sampler", &k7CreateModule<Sampler>},
    {"Scratcher", &k7CreateModule<Scratcher>},
    {"SlicePlayer", &k7CreateModule<SlicePlayer>},
    {"Stretcher", &k7CreateModule<Stretcher>},
    {"SuperAnalog", &k7CreateModule<SuperAnalog>},
    {"TestSynth", &k7CreateModule<TestSynth>},
    {"TonewheelOrgan", &k7CreateModule<TonewheelOrgan>},
    {"VintageBassline", &k7CreateModule<VintageBassline>},
    {"VocalCords", &k7CreateModule<VocalCords>},
    {"VocalSynth", &k7CreateModule<VocalSynth>},
    {nullptr, nullptr},
};

int typeCount()
{
    int n = 0;
    // The end row must stay last: rows behind it would be neither bound nor counted, and without
    // it the loop would read past the table.
    while (kInstrumentModuleTypes[n].name)
        ++n;
    return n;
}

} // namespace

void k7RegisterInstrumentModules()
{
    for (int i = 0; i < typeCount(); ++i)
        bindModuleCreator(kInstrumentModuleTypes[i].name, kInstrumentModuleTypes[i].creator);
}

const K7InstrumentModuleType* k7InstrumentModuleTypes(int& count)
{
    count = typeCount();
    return kInstrumentModuleTypes;
}
