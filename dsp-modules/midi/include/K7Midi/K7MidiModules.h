#pragma once
// The MIDI modules of this library and their one registration call.
//
// The engine never includes the module families: a program, a test or a
// benchmark that wants the MIDI modules calls k7RegisterMidiModules() once
// at start, which binds each type's creator to its name in the module
// registry (the registry's own table keeps the names, order and
// categories). Until then, and in a program that does not link this
// library, a MIDI module's name creates nothing, like an unknown name.

#include "K7Engine/K7ModuleRegistry.h"

/// One MIDI module type: its registry name and its creator.
struct K7MidiModuleType
{
    const char* name;
    K7ModuleCreator creator;
};

/// Binds every MIDI module type's creator in the module registry. Main
/// thread, before patches are built; a second call binds the same creators
/// again.
void k7RegisterMidiModules();

/// The MIDI module types of this library in registration order (count
/// through `count`): what k7RegisterMidiModules binds.
const K7MidiModuleType* k7MidiModuleTypes(int& count);
