#pragma once
// The raw value of one state path: a type number, a size and a shared byte
// buffer whose layout belongs to the translator of the type.
//
// Copies share the buffer (one atomic count); there is no copy-on-write. A
// writer that must not change other holders' bytes builds a new buffer, e.g.
// through deepCopy().

#include "StateMap/SharedBytes.h"
#include "StateMap/StateTypes.h"

#include <cstdint>

class State
{
public:
    State() = default;
    /// A State of the given type with a zero-filled buffer of `size` bytes.
    State(int32_t type, int32_t size);
    /// A State of the given type over a copy of `size` bytes at `bytes`.
    State(int32_t type, int32_t size, const void* bytes);

    int32_t type() const { return _type; }
    int32_t size() const { return _size; }
    bool isEmpty() const { return _type == StateType::Empty; }
    const char* data() const { return _data.get(); }
    /// Writes go to every copy that shares the buffer.
    char* mutableData() const { return _data.get(); }

    /// Same type and size over a copy of the bytes.
    State deepCopy() const;

    bool operator==(const State& other) const;
    bool operator!=(const State& other) const { return !(*this == other); }

    int32_t _type = StateType::Empty;
    int32_t _size = 0;
    SharedBytes _data;
};
