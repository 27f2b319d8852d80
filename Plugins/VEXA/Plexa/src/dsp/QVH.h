#pragma once
// The base of the engine and of its elements: what both answer when content
// data they used is to be let go.

#include <cstdint>

class QVH
{
public:
    virtual ~QVH();
    /// Hands over a content code (type in bits 24..31, ECO flag 16..23, bank
    /// 8..15, program 0..7) whose data may still be playing. The base only
    /// logs the call.
    virtual void queueForUnload(uint32_t code);
};
