#pragma once
// Keeps several named sets of values for one group of states and swaps them
// in and out. The mapped states are packed into one buffer state (type 22)
// per set, "state_<name>", a listed state of the mapper, so the sets are
// saved and restored with the rest of the tree. As the factory of its own
// children list, the mapper learns a set when a "state_" name is listed (as
// happens while a session is restored).
//
// Set blob: int32 sub-type 0, then per mapped state
//   int32 pathLength, path (UTF-8, no NUL), int32 size, int32 type, size bytes.
// A blob whose entries do not end exactly at its end, or that names a state
// that is not mapped, is refused whole with a warning.
//
// Owner thread only, like every state node. Create with new and hold through
// qel::refptr: the children list's filter walk takes temporary references.

#include "StateMap/Property.h"
#include "StateMap/State.h"
#include "StateMap/StateNode.h"
#include "StateMap/StateTranslator/ChildListTranslator.h"

#include "qelBase/Refcounted.h"

#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

class StateMapper : public StateNode, public ChildListTranslator::ChildFactory
{
public:
    using UnpackedStates = std::list<std::pair<qel::refptr<Property>, State>>;

    StateMapper(qel::INode* parent, const std::string& name, StateMap* map, bool addToParent);
    ~StateMapper() override;

    /// Gives every mapped state its default (all assigned before the first
    /// observer hears of any); `name` plays no part here.
    virtual void applyStates(const std::string& name);
    /// Makes `name` the current set after packing the present values into
    /// the current one. A new set starts as a copy of the current set
    /// (`copyCurrent`) or from the defaults; a known set is unpacked.
    virtual void selectMapping(const std::string& name, bool copyCurrent);
    /// Forgets the set and removes its blob state.
    virtual void removeMapping(const std::string& name);
    /// Sees (and may change) the entries of a blob before they are applied.
    virtual void statesUnpacked(UnpackedStates& states);

    /// Maps one more state; its present value becomes its default. A state
    /// mapped already is left as it is.
    void addMappedState(Property* state);
    /// Forgets every set (their blob states stay), then selects the set with
    /// the empty name without copying.
    void clearMapping();
    /// Writes the present values into the blob of the current name.
    void packStates();
    /// Applies the current set's blob to the mapped states.
    void unpackStates();

    /// A listed "state_<X>" name makes X a known set with that blob state.
    State createChild(const char* name, const char* type) override;
    /// Forgets the set whose name equals `name` exactly; a blob name leaving
    /// the list therefore keeps its set.
    bool destroyChild(const char* name) override;

    const std::string& currentName() const { return m_currentName; }
    bool hasMapping(const std::string& name) const { return m_mappings.count(name) != 0; }
    /// The blob state of a known set, or null.
    Property* mapping(const std::string& name) const;
    /// The blob state of the current set, or null when none is current.
    Property* currentMapping() const;
    const std::vector<qel::refptr<Property>>& mappedStates() const { return m_mappedStates; }

    /// The blob of `entries` (path and State each), in the given order.
    static State packBlob(const std::vector<std::pair<std::string, State>>& entries);
    /// Parses a blob into (path, State) pairs; false, with `why` set, when it
    /// is not a well-formed buffer whose entries end exactly at its end.
    static bool parseBlob(const State& blob, std::vector<std::pair<std::string, State>>& out, std::string* why);

private:
    static std::string blobName(const std::string& setName) { return "state_" + setName; }
    std::string blobPath(const std::string& setName) const { return path() + "/" + blobName(setName); }
    void listBlob(const std::string& setName);

    using Mappings = std::map<std::string, qel::refptr<Property>>;

    std::vector<qel::refptr<Property>> m_mappedStates;
    Mappings m_mappings;
    std::map<Property*, State> m_defaults;
    std::string m_currentName;
    Mappings::iterator m_current;
};
