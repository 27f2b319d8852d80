#pragma once
// A one-shot request (type 3): the two-state payload and behaviour; a
// request is a write of the on state, which the observing controller answers
// by performing the action and writing the off state again.

#include "StateMap/StateTranslator/TwoStateTranslator.h"

class ActionTriggerTranslator : public TwoStateTranslator
{
    Q_OBJECT
public:
    using TwoStateTranslator::TwoStateTranslator;
    /// The two-state initial State with type 3.
    static State createInitialState(bool value, bool defaultValue, const char* offLabel, const char* onLabel);
    const char* valueKind() override;
};
