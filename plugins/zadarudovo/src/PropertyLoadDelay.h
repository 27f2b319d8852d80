#pragma once
// A property filter that holds back a complete state arriving while the
// state map restores a state file (a deserializer is registered): the
// property keeps its value, and the filter keeps the state until its owner
// applies it (take). Every other change passes.
//
// GUI thread, like the property.

#include "StateMap/Property.h"
#include "StateMap/State.h"

class PropertyLoadDelay : public Property::Filter
{
public:
    PropertyLoadDelay();
    ~PropertyLoadDelay() override;

    bool filter(int kind, const State& state) override;

    /// A state is held.
    bool pending() const { return m_pending; }
    /// The held state; nothing is held afterwards.
    State take();

private:
    State m_kept;
    bool m_pending = false;
};
