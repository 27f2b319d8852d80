#include "K7Effects/K7EffectModules.h"

#include "eq/GraphicEQ.h"
#include "eq/KillEQ.h"
#include "eq/ThreeBandEQ.h"
#include "reverb/EconomyReverb.h"
#include "reverb/NonLinearReverb.h"
#include "reverb/SpringReverb.h"
#include "reverb/StereoReverb.h"
#include "reverb/SurroundReverb.h"

namespace {

// One row per effect type; a family joins by adding its rows.
const K7EffectModuleType kEffectModuleTypes[] = {
    // Fixed-band EQs
    {"GraphicEQ", &k7CreateModule<GraphicEQ>},
    {"KillEQ", &k7CreateModule<KillEQ>},
    {"ThreeBandEQ", &k7CreateModule<ThreeBandEQ>},
    // Reverbs
    {"EconomyReverb", &k7CreateModule<EconomyReverb>},
    {"NonLinearReverb", &k7CreateModule<NonLinearReverb>},
    {"SpringReverb", &k7CreateModule<SpringReverb>},
    {"StereoReverb", &k7CreateModule<StereoReverb>},
    {"SurroundReverb", &k7CreateModule<SurroundReverb>},
};

} // namespace

void k7RegisterEffectModules()
{
    for (const K7EffectModuleType& type : kEffectModuleTypes)
        bindModuleCreator(type.name, type.creator);
}

const K7EffectModuleType* k7EffectModuleTypes(int& count)
{
    count = int(sizeof(kEffectModuleTypes) / sizeof(kEffectModuleTypes[0]));
    return kEffectModuleTypes;
}
