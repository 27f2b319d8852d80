#include "K7Effects/K7EffectModules.h"

#include "dynamics/Compressor.h"
#include "dynamics/DeEsser.h"
#include "dynamics/Gate.h"
#include "dynamics/Maximizer.h"
#include "dynamics/SafetyLimiter.h"
#include "dynamics/ZaxoCompressor.h"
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
    // Dynamics: compressors, gate, de-esser and limiters
    {"Compressor", &k7CreateModule<Compressor>},
    {"ZaxoCompressor", &k7CreateModule<ZaxoCompressor>},
    {"Gate", &k7CreateModule<Gate>},
    {"DeEsser", &k7CreateModule<DeEsser>},
    {"Maximizer", &k7CreateModule<Maximizer>},
    {"SafetyLimiter", &k7CreateModule<SafetyLimiter>},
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
