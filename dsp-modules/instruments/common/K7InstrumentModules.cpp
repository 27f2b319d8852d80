#include "K7Instruments/K7InstrumentModules.h"

namespace {

// One row per instrument type, before the end row; a module joins by adding
// its row here.
const K7InstrumentModuleType kInstrumentModuleTypes[] = {
    {nullptr, nullptr},
};

int typeCount()
{
    int n = 0;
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
