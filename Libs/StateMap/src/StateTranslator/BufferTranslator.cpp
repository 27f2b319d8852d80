/*
 * Packs an integer sub type and a block of raw bytes into one state, with the bytes running from
 * Data to the end, so their length follows from the state's size.
 */
#include "StateMap/StateTranslator/BufferTranslator.h"

#include "qelBase/ByteOrder.h"

#include <cstring>

BufferTranslator::BufferTranslator(Property* property) : Translator(property) {}

BufferTranslator::BufferTranslator() : Translator() {}

State BufferTranslator::createInitialState(int subType, const void* data, int length)
{
    // A null pointer or a length of zero or less yields a state with the sub type and no bytes.
    const int32_t n = length > 0 && data ? length : 0;
    State s(StateType::Buffer, Data + n);
    qel::le::store<int32_t>(s.mutableData() + SubType, subType);
    if (n > 0)
        std::memcpy(s.mutableData() + Data, data, static_cast<size_t>(n));
    return s;
}

const void* BufferTranslator::bufferData(const State& state, int* length)
{
    if (state._size < Data || !state.data()) {
        if (length)
            *length = 0;
        return nullptr;
    }
    if (length)
        *length = state._size - Data;
    // Points into the state's own bytes, so it must not outlive them.
    return state.data() + Data;
}

void BufferTranslator::onStateChanged()
{
    emit subTypeChanged();
    emit stateChanged();
}

const char* BufferTranslator::valueKind()
{
    return "DiscreteValue";
}

int32_t BufferTranslator::subType()
{
    const State s = propertyState();
    checkState(s, StateType::Buffer);
    if (!readable(s, {StateType::Buffer}))
        return 0;
    return qel::le::load<int32_t>(s.data() + SubType);
}
