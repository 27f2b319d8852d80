#pragma once
// The effect modules of this library and their one registration call.
//
// The engine never includes the module families: a program, a test or a
// benchmark that wants effects calls k7RegisterEffectModules() once at
// start, which binds each type's creator to its name in the module registry
// (the registry's own table keeps the names, order and categories). Until
// then, and in a program that does not link this library, an effect's name
// creates nothing, like an unknown name.

#include "K7Engine/K7ModuleRegistry.h"

/// One effect type: its registry name and its creator.
struct K7EffectModuleType
{
    const char* name;
    K7ModuleCreator creator;
};

/// Binds every effect type's creator in the module registry. Main thread,
/// before patches are built; a second call binds the same creators again.
void k7RegisterEffectModules();

/// The effect types of this library in registration order (count through
/// `count`): what k7RegisterEffectModules binds.
const K7EffectModuleType* k7EffectModuleTypes(int& count);
