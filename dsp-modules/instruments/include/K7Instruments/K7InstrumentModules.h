#pragma once
// The instrument modules of this library and their one registration call.
//
// The engine never includes the module families: a program, a test or a
// benchmark that wants instruments calls k7RegisterInstrumentModules() once
// at start, which binds each type's creator to its name in the module
// registry (the registry's own table keeps the names, order and
// categories). Until then, and in a program that does not link this
// library, an instrument's name creates nothing, like an unknown name.

#include "K7Engine/K7ModuleRegistry.h"

/// One instrument type: its registry name and its creator.
struct K7InstrumentModuleType
{
    const char* name;
    K7ModuleCreator creator;
};

/// Binds every instrument type's creator in the module registry. Main
/// thread, before patches are built; a second call binds the same creators
/// again.
void k7RegisterInstrumentModules();

/// The instrument types of this library in registration order (count
/// through `count`): what k7RegisterInstrumentModules binds.
const K7InstrumentModuleType* k7InstrumentModuleTypes(int& count);
