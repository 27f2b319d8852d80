#pragma once
// The child factory of "/Client/SessionFileManager/Audio/children": a
// source id that arrives in the list (a loaded session, the undo of a
// removal, the redo of a creation) gets its source, and one that leaves
// has its source taken out of the registry.
//
// GUI thread.

#include "StateMap/StateTranslator/ChildListTranslator.h"

class SessionFileManager;
class StateNode;

class AudioSourceFactory : public ChildListTranslator::ChildFactory
{
public:
    /// Watches `childList`, the "children" of `audioNode`; holds `manager`
    /// weakly.
    AudioSourceFactory(StateNode* audioNode, Property* childList, SessionFileManager* manager);
    ~AudioSourceFactory() override;

    State createChild(const char* name, const char* type) override;
    bool destroyChild(const char* name) override;

private:
    StateNode* const m_audioNode;
    qel::weakptr<SessionFileManager> m_manager;
};
