/*
 * Keeps a byte array as the whole payload of a state, with no header, so the state's size is the
 * array's length and an empty array has size zero.
 */
#include "StateMap/StateTranslator/ByteArrayTranslator.h"

ByteArrayTranslator::ByteArrayTranslator(Property* property) : Translator(property) {}

ByteArrayTranslator::ByteArrayTranslator() : Translator() {}

State ByteArrayTranslator::createInitialState()
{
    return State(StateType::ByteArray, 0);
}

void ByteArrayTranslator::onStateChanged()
{
    emit valueChanged();
    emit stateChanged();
}

QByteArray ByteArrayTranslator::bytearray()
{
    const State s = propertyState();
    checkState(s, StateType::ByteArray);
    if (s._size <= 0 || !s.data())
        return QByteArray();
    // This constructor copies the bytes, so the result outlives the local state.
    return QByteArray(s.data(), s._size);
}

void ByteArrayTranslator::setByteArray(const QByteArray& bytes)
{
    checkState(propertyState(), StateType::ByteArray);
    submitState(State(StateType::ByteArray, bytes.size(), bytes.constData()));
}
