#pragma once
// Reading and writing the fields of an engine note event: the 32-byte record
// a patch hands its parts (type, key and velocity bytes, a spare byte, then
// the fields below at fixed offsets). Values that are not finite numbers
// read as 0.

#include <cmath>
#include <cstdint>
#include <cstring>

namespace k7note {

/// Semitones added to the key (int32).
constexpr int TransposeAt = 4;
/// Fine tune in semitones (float).
constexpr int TuneAt = 8;
/// Gain, 1 by default (float).
constexpr int GainAt = 12;
/// One-shot, choke or skip, as each module reads it (byte).
constexpr int FlagsAt = 16;
/// An alternation or slice index + 1, 0 none (int32).
constexpr int IndexAt = 20;

inline int32_t readInt(const uint8_t* event, int at)
{
    int32_t v;
    std::memcpy(&v, event + at, sizeof v);
    return v;
}

inline float readFloat(const uint8_t* event, int at)
{
    float v;
    std::memcpy(&v, event + at, sizeof v);
    return std::isfinite(v) ? v : 0.0f;
}

inline void writeFloat(uint8_t* event, int at, float v)
{
    std::memcpy(event + at, &v, sizeof v);
}

inline int32_t transpose(const uint8_t* event) { return readInt(event, TransposeAt); }
inline float tune(const uint8_t* event) { return readFloat(event, TuneAt); }
inline float gain(const uint8_t* event) { return readFloat(event, GainAt); }
inline uint8_t flags(const uint8_t* event) { return event[FlagsAt]; }
inline int32_t index(const uint8_t* event) { return readInt(event, IndexAt); }

} // namespace k7note
