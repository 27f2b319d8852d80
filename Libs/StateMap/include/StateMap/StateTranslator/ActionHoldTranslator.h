#pragma once
// An action that lasts while a control is held (type 2): the two-state
// payload and behaviour.

#include "StateMap/StateTranslator/TwoStateTranslator.h"

class ActionHoldTranslator : public TwoStateTranslator
{
    Q_OBJECT
public:
    using TwoStateTranslator::TwoStateTranslator;
    /// The two-state initial State with type 2.
    static State createInitialState(bool value, bool defaultValue, const char* offLabel, const char* onLabel);
    const char* valueKind() override;
};
