/*
 * Builds typed values over zero-filled SharedBytes, with deepCopy() for a separate block and
 * comparison by type, size and content.
 */
#include "StateMap/State.h"

#include <cstring>

State::State(int32_t type, int32_t size)
    : _type(type), _size(size > 0 ? size : 0), _data(SharedBytes::zeroFilled(_size))
{
}

State::State(int32_t type, int32_t size, const void* bytes) : State(type, size)
{
    // Without source bytes the block stays zero-filled.
    if (_size > 0 && bytes)
        std::memcpy(_data.get(), bytes, _size);
}

State State::deepCopy() const
{
    return State(_type, _size, _data.get());
}

bool State::operator==(const State& other) const
{
    if (_type != other._type || _size != other._size)
        return false;
    // Copies sharing one block are equal without comparing bytes.
    if (_size == 0 || _data == other._data)
        return true;
    if (!_data || !other._data)
        return false;
    return std::memcmp(_data.get(), other._data.get(), _size) == 0;
}
