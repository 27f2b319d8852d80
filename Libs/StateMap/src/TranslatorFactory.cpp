#include "StateMap/TranslatorFactory.h"

#include "StateMap/Property.h"
#include "StateMap/StateTranslator/ActionHoldTranslator.h"
#include "StateMap/StateTranslator/ActionTriggerTranslator.h"
#include "StateMap/StateTranslator/ChildListTranslator.h"
#include "StateMap/StateTranslator/ControllerHeader.h"
#include "StateMap/StateTranslator/DeltaActionTranslator.h"
#include "StateMap/StateTranslator/DoubleTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "StateMap/Translator.h"

Translator* TranslatorFactory::createTranslator(Property* property)
{
    // One case per type number; a type whose class has not been written
    // yet, and 16 to 18, get no translator.
    switch (property->state()._type) {
    case StateType::TwoState:
        return new TwoStateTranslator(property);
    case StateType::ActionHold:
        return new ActionHoldTranslator(property);
    case StateType::ActionTrigger:
        return new ActionTriggerTranslator(property);
    case StateType::ChildList:
        return new ChildListTranslator(property);
    case StateType::DeltaAction:
        return new DeltaActionTranslator(property);
    case StateType::String:
        return new StringTranslator(property);
    case StateType::Double:
        return new DoubleTranslator(property);
    default:
        return nullptr;
    }
}

State TranslatorFactory::initialState(int type) const
{
    switch (type) {
    case StateType::String:
        return StringTranslator::createInitialState(std::string(), false);
    default:
        return State();
    }
}

void TranslatorFactory::resetNonValueRelated(State& state) const
{
    char* p = state.mutableData();
    switch (state._type) {
    case StateType::NormalizedFloat:
    case StateType::TwoState:
    case StateType::ActionHold:
    case StateType::ActionTrigger:
    case StateType::DeltaAction:
    case StateType::BiLinear:
        if (state._size >= ControllerHeader::Size)
            ControllerHeader::resetTransient(p);
        break;
    case StateType::StringList:
        if (state._size >= ControllerHeader::Mode + 4) {
            ControllerHeader::setLastChangeType(p, ChangeType::Set);
            ControllerHeader::setMode(p, 0);
        }
        break;
    default:
        break;
    }
}
