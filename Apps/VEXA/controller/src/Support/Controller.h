#pragma once
// The base of the controllers that watch states without being nodes of the
// state tree themselves (the effects controller, the instrument requests,
// the scene models): an observer with a reference count that keeps the
// run's state map and the shared undo stack for its subclass.
//
// A subclass looks up the properties it acts on (watch observes one as
// well), overrides stateChanged, and opens one undo step per request with
// UndoMacroScope (Support/UndoMacroScope.h). Controllers that are nodes of
// the state tree derive from StateNode instead and follow the same rules.
// One made before the run's map is known (a scene model that QML creates)
// starts without a map and binds to it later (bind).
//
// Owner thread of the state map (the GUI thread): stateChanged is called
// on the thread that changed the property, which for every state the
// controllers watch is that thread.

#include "StateMap/Property.h"
#include "qelBase/Refcounted.h"

#include <string>

class StateMap;
class Translator;
class UndoManager;

class Controller : public Property::Observer, public virtual qel::refcounted
{
public:
    /// Keeps a reference to `map` (null until bind, for a controller made
    /// before the map is known); `undoManager` may be null (nothing is
    /// undoable then) and must outlive the controller.
    Controller(StateMap* map, UndoManager* undoManager);
    /// The same; the third argument, which some controllers are built with,
    /// carries nothing.
    Controller(StateMap* map, UndoManager* undoManager, int unused);
    /// Lets go of the map and leaves every property it still observes.
    ~Controller() override;

    void translatorChanged(Property* property, Translator* translator) override;
    void stateChanged(Property* property) override;

    StateMap* stateMap() const { return m_stateMap.get(); }
    UndoManager* undoManager() const { return m_undoManager; }

protected:
    /// Takes `map` (a reference, the earlier map's released) and
    /// `undoManager` in place of the ones given at construction. Properties
    /// already observed stay observed.
    void bind(StateMap* map, UndoManager* undoManager);
    /// The property at `path`, created on demand; observed by this
    /// controller, without hearing its current value now.
    qel::refptr<Property> watch(const std::string& path);
    /// The property at `path`, created on demand, not observed.
    qel::refptr<Property> lookUp(const std::string& path) const;
    /// Records the property's later changes for undo; nothing without an
    /// undo stack.
    void registerForUndo(Property* property);

private:
    qel::refptr<StateMap> m_stateMap;
    UndoManager* m_undoManager;
};
