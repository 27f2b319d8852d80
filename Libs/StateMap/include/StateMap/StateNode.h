#pragma once
// A node of the state tree that publishes states: controllers, the host, the
// main window, plug-in DSP objects. It owns a set of states in a StateMap (a
// state N lives at path() + "/" + N) and observes those it asks to.
//
// Every node with a map carries two states of its own:
// - "children": the child list (type 5) naming its child nodes (with a type
//   text, "Node" by default) and its listed states (without type). State files
//   save only what these lists name; child factories watching a list create
//   and destroy child nodes as names come and go.
// - "IsCloning": a two-state, on while states are being copied into the node.
//
// Owner thread only, like the map; the node takes no lock.

#include "StateMap/LoadProgress.h"
#include "StateMap/Node.h"
#include "StateMap/Property.h"
#include "StateMap/State.h"
#include "StateMap/StateMap.h"

#include "qelBase/Refcounted.h"

#include <QString>

#include <memory>

#include <set>
#include <string>
#include <vector>

class ChildListTranslator;
class TwoStateTranslator;

class StateNode : public qel::Node, public Property::Observer
{
public:
    /// Progress of restoring a subtree from a state file (LoadProgress.h).
    using ProgressHandler = LoadProgress;

    /// Flags of addState.
    enum StateFlag {
        Observe = 1, ///< the node's stateChanged hears the state
        Force = 2,   ///< the initial value wins over a loaded or existing one
        Listed = 4,  ///< named in "children": saved, and kept when re-created
    };
    /// addState's flags unpacked, one named field each (see StateFlag).
    struct StateOptions
    {
        bool observe = false;
        bool force = false;
        bool listed = false;

        static StateOptions fromFlags(int flags)
        {
            StateOptions o;
            o.observe = (flags & Observe) != 0;
            o.force = (flags & Force) != 0;
            o.listed = (flags & Listed) != 0;
            return o;
        }
    };

    /// With addToParent the parent's addChild runs after the name is set, so
    /// a state-node parent lists the child under its name. Without a map the
    /// node has no states at all.
    StateNode(qel::INode* parent, const std::string& name, StateMap* map, bool addToParent);
    /// Releases the node's states (a state nobody else holds dies and leaves
    /// the map), then unlinks from the parent, which unlists the name.
    ~StateNode() override;

    /// As qel::Node's; a listing batch writes the node's path anew.
    void setParent(qel::INode* parent) override;
    void setName(const std::string& name) override;
    /// addChildNode with the type "Node", not quiet.
    void addChild(qel::INode* child) override;
    /// Unlists the child's name, then unlinks it; false when it was no child.
    bool removeChild(qel::INode* child) override;
    using qel::Node::removeChild;

    /// Restores this node (and with `recursive` its subtree) from the state
    /// file the map has loaded; false when none is loaded or it has nothing
    /// for this node.
    virtual bool deserialize(bool recursive, ProgressHandler* handler);
    /// Adds the child and lists its name with `type`. A name some child
    /// already has is refused, with a warning unless `quiet`.
    virtual void addChildNode(qel::INode* child, const std::string& type, int quiet);
    virtual void addChild(qel::INode* child, int quiet);
    /// addChildNode for a child whose name the list already holds (a child
    /// factory makes it because the name appeared there): the list is not
    /// asked again.
    void addListedChildNode(qel::INode* child);
    virtual bool removeChildNode(qel::INode* child);
    /// removeChildNode for each, with one change of the child list for all
    /// the names that go (a node of n children closing would otherwise copy
    /// its list n times). Answers how many were children.
    virtual size_t removeChildNodes(const std::vector<qel::INode*>& gone);
    /// Asks the loaded state file for one path.
    virtual bool restoreState(const QString& path);
    /// Resets every child state node in child-list order.
    virtual void reset();
    /// True while the map has a state file loaded, or while "IsCloning" is on.
    virtual bool isRestoring() const;
    /// A fixed node is part of what its parent builds for itself (a
    /// controller of the client, a channel every mixer has), not something
    /// a child factory makes from the list: a restore keeps it, listed and
    /// in place, whatever the state file lists. Off by default.
    void setFixed(bool fixed) { m_fixed = fixed; }
    bool isFixed() const { return m_fixed; }

    /// The node's state `name` (the node's own path for an empty name),
    /// created or reused; null without a map. Flags: StateFlag.
    qel::refptr<Property> addState(const std::string& name, const State& initial, int flags);
    /// addState with the flags unpacked.
    qel::refptr<Property> createState(const std::string& name, const State& initial, const StateOptions& options);
    /// Unlists the state, stops observing it and drops the node's reference;
    /// its map entry goes with the last reference.
    void removeState(const std::string& name);
    /// Attaches the node to a map and binds its "children" list (set to the
    /// empty list when it has no value yet).
    void setStateMap(StateMap* map);
    /// Replays every state in creation order: to all observers of each, or
    /// (false) to this node's stateChanged only.
    void notifyStates(bool throughProperty);
    std::vector<qel::refptr<Property>> states() const { return m_states; }
    /// Copies this node's states into the same-named states of `target`, and
    /// recursively those of same-named child nodes, with the target's
    /// "IsCloning" on meanwhile. `skip` holds state names left alone.
    void cloneChildren(StateNode* target, const std::set<std::string>& skip);

    /// From here to endListingBatch, the node's own additions to its
    /// "children" list (listed states, child nodes) are collected and made
    /// at the end in one change of the list, in the order asked for, each
    /// name once as before. For a node nobody can look at yet (one being
    /// built): its list's observers hear one change instead of one per name.
    /// A list with filters (a child factory) is changed name by name as
    /// always. The node's own other edits of the list (removals, restores,
    /// clones) and its destruction end the batch first. Nested calls count.
    void beginListingBatch();
    void endListingBatch();

    StateMap* stateMap() const { return m_map.get(); }
    Property* childrenProperty() const { return m_children.get(); }
    Property* cloningProperty() const { return m_cloning.get(); }
    /// The translator of "children", or null while the node has no list.
    ChildListTranslator* childList() const;

private:
    struct ListingBatch;

    std::string statePath(const std::string& name) const;
    /// Lists `name` unless the list (or the batch) has it already.
    void listName(const std::string& name, const char* type);
    /// Makes the collected additions now; the batch stays open.
    void flushListing();
    TwoStateTranslator* cloningTranslator() const;

    qel::refptr<StateMap> m_map;
    qel::refptr<Property> m_children;
    qel::refptr<Property> m_cloning;
    bool m_restoring = false;
    bool m_fixed = false;
    std::vector<qel::refptr<Property>> m_states;
    std::unique_ptr<ListingBatch> m_listing;
};
