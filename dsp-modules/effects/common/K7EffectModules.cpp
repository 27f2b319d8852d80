#include "K7Effects/K7EffectModules.h"

#include "delay/Delay.h"
#include "delay/FilterTapDelay.h"
#include "delay/MultiTapDelay.h"
#include "delay/TapeDelay.h"
#include "delay/ValvetoneDelay.h"
#include "eq/GraphicEQ.h"
#include "eq/KillEQ.h"
#include "eq/ThreeBandEQ.h"

namespace {

// One row per effect type; a family joins by adding its rows.
const K7EffectModuleType kEffectModuleTypes[] = {
    // Fixed-band EQs
    {"GraphicEQ", &k7CreateModule<GraphicEQ>},
    {"KillEQ", &k7CreateModule<KillEQ>},
    {"ThreeBandEQ", &k7CreateModule<ThreeBandEQ>},
    // Delays
    {"Delay", &k7CreateModule<Delay>},
    {"DynamicDelay", &k7CreateModule<DynamicDelay>},
    {"ValvetoneDelay", &k7CreateModule<ValvetoneDelay>},
    {"TapeDelay", &k7CreateModule<TapeDelay>},
    {"MultiTapDelay", &k7CreateModule<MultiTapDelay>},
    {"MultiTapSurround", &k7CreateModule<MultiTapSurround>},
    {"FilterTapDelay", &k7CreateModule<FilterTapDelay>},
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
