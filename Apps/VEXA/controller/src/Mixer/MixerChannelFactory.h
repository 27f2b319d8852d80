#pragma once
// Builds and removes instrument channels as names come and go in the mixer
// node's "children" list: undo and redo of a channel's creation or removal,
// and a session being loaded. A name the node already has a child for (a
// channel it has just added itself) and the names of the node's own listed
// states ("IsCloning", "Channels") make nothing.
//
// GUI thread, inside the submission of the list's change.

#include "StateMap/StateTranslator/ChildListTranslator.h"

#include "qelBase/Refcounted.h"

class MixerController;
class StateMap;

class MixerChannelFactory : public ChildListTranslator::ChildFactory
{
public:
    /// Installs itself as a filter of `childList`, the mixer's "children".
    MixerChannelFactory(MixerController* mixer, Property* childList, StateMap* map);
    ~MixerChannelFactory() override;

    /// The base's filter inside a wiring batch of the mixer: the channels one
    /// change of the list makes or destroys (a session opened or closed)
    /// reach the engine together.
    bool filter(int kind, const State& state) override;
    State createChild(const char* name, const char* type) override;
    bool destroyChild(const char* name) override;

private:
    qel::weakptr<MixerController> m_mixer;
    qel::refptr<StateMap> m_map;
};
