/*
 * Holds what depends on a state's type number: which translator is made and when, whether it
 * resets, whether the type has a controller face, its first state and how its non-value data is
 * reset. Each answer is a separate switch over the same StateType values, so a new type has to be
 * entered in each one that concerns it. A type left out falls to the default: null, Never, false,
 * a default State or no change. The methods here work from their arguments alone and keep nothing
 * between calls.
 */
#include "StateMap/TranslatorFactory.h"

#include "StateMap/Property.h"
#include "StateMap/StateTranslator/ActionHoldTranslator.h"
#include "StateMap/StateTranslator/ActionTriggerTranslator.h"
#include "StateMap/StateTranslator/AssignmentInfoTranslator.h"
#include "StateMap/StateTranslator/AssignmentTranslator.h"
#include "StateMap/StateTranslator/BiLinearTranslator.h"
#include "StateMap/StateTranslator/BufferTranslator.h"
#include "StateMap/StateTranslator/ByteArrayTranslator.h"
#include "StateMap/StateTranslator/ChildListTranslator.h"
#include "StateMap/StateTranslator/ControllerHeader.h"
#include "StateMap/StateTranslator/DeltaActionTranslator.h"
#include "StateMap/StateTranslator/DoubleTranslator.h"
#include "StateMap/StateTranslator/IntegerTranslator.h"
#include "StateMap/StateTranslator/MeterTranslator.h"
#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "StateMap/StateTranslator/PingTranslator.h"
#include "StateMap/StateTranslator/QvParamTranslator.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TimeCodeLengthTranslator.h"
#include "StateMap/StateTranslator/TimeCodeTranslator.h"
#include "StateMap/StateTranslator/TimeTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "StateMap/Translator.h"

// The type is read from the property's state at the time of the call, so a typed state must be
// stored first and property must not be null. Each call makes a new translator; a later change of
// type does not alter one already made.
Translator* TranslatorFactory::createTranslator(Property* property)
{
    // One case per type number; a type whose class has not been written
    // yet, and 16 to 18, get no translator.
    switch (property->state()._type) {
    case StateType::NormalizedFloat:
        return new NormalizedFloatTranslator(property);
    case StateType::TwoState:
        return new TwoStateTranslator(property);
    case StateType::ActionHold:
        return new ActionHoldTranslator(property);
    case StateType::ActionTrigger:
        return new ActionTriggerTranslator(property);
    case StateType::StringList:
        return new StringListTranslator(property);
    case StateType::ChildList:
        return new ChildListTranslator(property);
    case StateType::DeltaAction:
        return new DeltaActionTranslator(property);
    case StateType::String:
        return new StringTranslator(property);
    case StateType::Ping:
        return new PingTranslator(property);
    case StateType::Integer:
        return new IntegerTranslator(property);
    case StateType::BiLinear:
        return new BiLinearTranslator(property);
    case StateType::Time:
        return new TimeTranslator(property);
    case StateType::Meter:
        return new MeterTranslator(property);
    case StateType::Double:
        return new DoubleTranslator(property);
    case StateType::ByteArray:
        return new ByteArrayTranslator(property);
    case StateType::Assignment:
        return new AssignmentTranslator(property, 0);
    case StateType::AssignmentInfo:
        return new AssignmentInfoTranslator(property);
    case StateType::TimeCode:
        return new TimeCodeTranslator(property);
    case StateType::TimeCodeLength:
        return new TimeCodeLengthTranslator(property);
    case StateType::Buffer:
        return new BufferTranslator(property);
    case StateType::QvParam:
        return new QvParamTranslator(property);
    // Callers have to expect null, for instance for a property whose state has a type not listed
    // above.
    default:
        return nullptr;
    }
}

// Tells when a translator of this type is to be made, without making one. The two groups together
// hold exactly the types createTranslator has a case for, and the rest get Never. Keep both
// switches in step: a type listed only here would promise a translator that createTranslator
// answers with null.
TranslatorFactory::Making TranslatorFactory::making(int type) const
{
    switch (type) {
    case StateType::ChildList:
    case StateType::Ping:
    case StateType::Assignment:
        return Making::AtTypeChange;
    case StateType::NormalizedFloat:
    case StateType::TwoState:
    case StateType::ActionHold:
    case StateType::ActionTrigger:
    case StateType::StringList:
    case StateType::DeltaAction:
    case StateType::String:
    case StateType::Integer:
    case StateType::BiLinear:
    case StateType::Time:
    case StateType::Meter:
    case StateType::Double:
    case StateType::ByteArray:
    case StateType::AssignmentInfo:
    case StateType::TimeCode:
    case StateType::TimeCodeLength:
    case StateType::Buffer:
    case StateType::QvParam:
        return Making::OnFirstAsk;
    default:
        return Making::Never;
    }
}

// StringList is not among these although resetNonValueRelated handles its states, so a false here
// does not mean that a state of the type has nothing to reset.
bool TranslatorFactory::translatorResets(int type) const
{
    switch (type) {
    case StateType::NormalizedFloat:
    case StateType::BiLinear:
    case StateType::TwoState:
    case StateType::ActionHold:
    case StateType::ActionTrigger:
    case StateType::DeltaAction:
        return true;
    default:
        return false;
    }
}

// The six types of translatorResets plus Meter and StringList. A face does not imply a reset:
// Meter answers true here, yet resetNonValueRelated leaves its states alone.
bool TranslatorFactory::hasControllerFace(int type)
{
    switch (type) {
    case StateType::NormalizedFloat:
    case StateType::BiLinear:
    case StateType::TwoState:
    case StateType::ActionHold:
    case StateType::ActionTrigger:
    case StateType::DeltaAction:
    case StateType::Meter:
    case StateType::StringList:
        return true;
    default:
        return false;
    }
}

// Three types have a first state here. The others, ChildList included, get a default-constructed
// State, so a caller must not take the result to be of the type it asked for.
State TranslatorFactory::initialState(int type) const
{
    switch (type) {
    case StateType::StringList:
        return StringListTranslator::createInitialState(0, 0, QStringList());
    case StateType::String:
        return StringTranslator::createInitialState(std::string(), false);
    case StateType::Integer:
        // The two limits span the whole int32_t range, so no int32_t value lies outside them.
        return IntegerTranslator::createInitialState(0, INT32_MIN, INT32_MAX);
    default:
        return State();
    }
}

// Changes the given state in place and needs no translator for it, only the type number and the
// payload. NormalizedFloat, BiLinear and StringList bring their own reset; the four types grouped
// between them share the one of ControllerHeader.
void TranslatorFactory::resetNonValueRelated(State& state) const
{
    switch (state._type) {
    case StateType::NormalizedFloat:
        NormalizedFloatTranslator::resetNonValueRelated(state);
        break;
    case StateType::BiLinear:
        BiLinearTranslator::resetNonValueRelated(state);
        break;
    case StateType::TwoState:
    case StateType::ActionHold:
    case StateType::ActionTrigger:
    case StateType::DeltaAction:
        // The reset gets a bare pointer and no size, so the length has to be tested here. A
        // payload of exactly Size bytes is long enough; a shorter one is left as it is, since
        // writing header fields into it could run past its end.
        if (state._size >= ControllerHeader::Size)
            ControllerHeader::resetTransient(state.mutableData());
        break;
    case StateType::StringList:
        StringListTranslator::resetNonValueRelated(state);
        break;
    default:
        break;
    }
}
