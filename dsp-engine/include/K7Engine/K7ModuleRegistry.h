#pragma once
// The module registry: every module of a patch is created from its type name.
//
// The registry is one process-wide list of entries {name, creator, category}
// in registration order. Its table of 108 engine types is registered at the
// first lookup. The classes live in the libraries that implement them and
// reach their entry by binding a creator to their name (K7ModuleBinding, at
// library load); an entry without a creator keeps its name and category but
// creates nothing, exactly like an unknown name.
//
// Threads: the thread that builds patches (the UI thread). Registration and
// binding happen there or during static initialisation; afterwards the list
// is only read.

#include "K7Engine/K7ModuleCategory.h"
#include "K7Engine/K7PartRecord.h"

#include <cstdint>
#include <new>

namespace qel {
class INode;
}
class qvDSP;
class qvStreamInfo;

/// Allocates and constructs one module with (parent, streamInfo), nothing
/// more; null when allocation fails.
using K7ModuleCreator = qvDSP* (*)(qel::INode* parent, qvStreamInfo* streamInfo);

struct ModuleRegistryEntry
{
    /// Static text, compared case-sensitively.
    const char* name;
    /// Null: the entry creates nothing.
    K7ModuleCreator creator;
    K7ModuleCategory category;
};

/// Appends an entry; false (nothing added) for a null name or a name that is
/// already registered.
bool registerModule(const char* name, K7ModuleCreator creator, K7ModuleCategory category);
/// Appends the engine's table of 108 types once (a second call adds nothing)
/// and answers true.
bool registerAllModules();
/// Whether the table has been registered.
bool modulesRegistered();

/// Registers the table when that has not happened yet, then, for the entry
/// whose name equals typeName byte for byte and which has a creator: sets
/// record's typeName (the registry's text), module (the creator's answer, null
/// when allocation failed), kind (the category), receivesMidi
/// (k7ReceivesMidi) and midiSource (k7IsMidiSource). An unknown name, or one
/// without creator,
/// leaves the record as it was. True when a module was created.
bool createModule(K7PartRecord* record, const char* typeName, qel::INode* parent,
                  qvStreamInfo* streamInfo);
/// The category of a registered name; None for null or an unknown name.
K7ModuleCategory moduleCategory(const char* typeName);

/// Sets the creator of a type; the entry takes it at registration, or at
/// once when the table is already registered. Answers the previous creator.
K7ModuleCreator bindModuleCreator(const char* typeName, K7ModuleCreator creator);

/// The registered entries in order (count through `count`); valid until the
/// next registration.
const ModuleRegistryEntry* registeredModules(int& count);

/// The creator of a module class T constructed from (parent, streamInfo).
template <class T>
qvDSP* k7CreateModule(qel::INode* parent, qvStreamInfo* streamInfo)
{
    return new (std::nothrow) T(parent, streamInfo);
}

/// A static object in a module's source file binds its creator when the
/// library loads: static K7ModuleBinding binding("Delay", &k7CreateModule<Delay>);
struct K7ModuleBinding
{
    K7ModuleBinding(const char* typeName, K7ModuleCreator creator)
    {
        bindModuleCreator(typeName, creator);
    }
};
