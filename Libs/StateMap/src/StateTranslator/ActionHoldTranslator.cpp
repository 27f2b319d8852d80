/*
 * Builds a two-state initial value and changes only its type to ActionHold, so the payload layout
 * stays that of TwoStateTranslator.
 */
#include "StateMap/StateTranslator/ActionHoldTranslator.h"

State ActionHoldTranslator::createInitialState(bool value, bool defaultValue, const char* offLabel,
                                               const char* onLabel)
{
    State s = TwoStateTranslator::createInitialState(value, defaultValue, offLabel, onLabel);
    s._type = StateType::ActionHold;
    return s;
}

const char* ActionHoldTranslator::valueKind()
{
    return "HoldAction";
}
