#include "StateMap/StateTranslator/DoubleTranslator.h"

#include "StateMap/StateTranslator/StateValidation.h"

#include "qelBase/ByteOrder.h"

DoubleTranslator::DoubleTranslator(Property* property) : Translator(property) {}

DoubleTranslator::DoubleTranslator() : Translator() {}

State DoubleTranslator::createInitialState(double value)
{
    State s(StateType::Double, PayloadSize);
    qel::le::store<double>(s.mutableData(), value);
    return s;
}

void DoubleTranslator::onStateChanged()
{
    emit valueChanged();
    emit stateChanged();
}

double DoubleTranslator::value()
{
    const State s = propertyState();
    checkState(s, StateType::Double);
    if (s._size == 0 || !readable(s, {StateType::Double}))
        return 0.0;
    return qel::le::load<double>(s.data());
}

void DoubleTranslator::setValue(double value)
{
    checkState(propertyState(), StateType::Double);
    // A fresh buffer: the current one is shared with other holders, and a
    // filter may still refuse the change.
    submitState(createInitialState(value));
}
