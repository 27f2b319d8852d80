/*
 * Takes the initial payload from TwoStateTranslator and changes only its type, so an ActionTrigger
 * state carries the same value and label bytes.
 */
#include "StateMap/StateTranslator/ActionTriggerTranslator.h"

State ActionTriggerTranslator::createInitialState(bool value, bool defaultValue, const char* offLabel,
                                                  const char* onLabel)
{
    State s = TwoStateTranslator::createInitialState(value, defaultValue, offLabel, onLabel);
    s._type = StateType::ActionTrigger;
    return s;
}

const char* ActionTriggerTranslator::valueKind()
{
    return "Action";
}
