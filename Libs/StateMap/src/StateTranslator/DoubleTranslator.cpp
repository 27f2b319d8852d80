/*
 * Reads and writes a state whose payload is a single little-endian double. Reading yields 0.0 for
 * an empty or unreadable payload, while writing submits a whole new state instead of a
 * modification.
 */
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

double DoubleTranslator::valueIn(const State& state, const Property* property)
{
    // The size test comes first, so an empty payload gives 0.0 without asking readableBy, and load
    // runs only on a state that passed both.
    if (state._size == 0 || !readableBy(staticMetaObject, property, state, {StateType::Double}))
        return 0.0;
    return qel::le::load<double>(state.data());
}

double DoubleTranslator::value()
{
    const State s = propertyState();
    checkState(s, StateType::Double);
    return valueIn(s, property());
}

void DoubleTranslator::setValue(double value)
{
    checkState(propertyState(), StateType::Double);
    // A fresh buffer: the current one is shared with other holders, and a
    // filter may still refuse the change.
    submitState(createInitialState(value));
}
