#pragma once
// The engine's random numbers.
//
// Never the C library's rand(): on Linux it yields 31 bits where the engine's
// formulas assume 15 ("rand() / 32767"), and it takes a lock. K7Rand15 is a
// 15-bit linear congruential generator with the classic 214013 / 2531011
// constants, giving 0..32767 like a 15-bit rand(). Its state is a plain member:
// one generator per object or per thread, never shared, so it is lock-free and
// safe on the audio thread. The free functions draw from a generator owned by
// the calling thread.

#include <cstdint>

class K7Rand15
{
public:
    /// The step state -> state x Multiplier + Increment (mod 2^32); named for
    /// code that advances many states at once (vectorised noise).
    static constexpr uint32_t Multiplier = 214013u;
    static constexpr uint32_t Increment = 2531011u;

    constexpr explicit K7Rand15(uint32_t seed = 1) : m_state(seed) {}

    void setSeed(uint32_t seed) { m_state = seed; }
    /// 0..32767.
    int next()
    {
        m_state = m_state * Multiplier + Increment;
        return int((m_state >> 16) & 0x7FFF);
    }
    /// next() / 32767: 0..1, both ends included.
    float nextUnipolar() { return float(next()) / 32767.0f; }

private:
    uint32_t m_state;
};

/// The calling thread's generator (seed 1 when the thread first draws).
K7Rand15& k7ThreadRandom();
/// Seeds the calling thread's generator (tests use this for repeatable draws).
void k7SeedRandom(uint32_t seed);

/// Uniform 0..1 from the calling thread's generator.
float k7Random();
/// Uniform -1..1 from the calling thread's generator.
float k7RandomBipolar();
/// |gaussian| scaled by x, by the polar method; a result above 1 is replaced
/// by a uniform 0..1 draw.
float k7RandomGaussian(float x);

/// 16-bit linear congruential generator: state = (0x358D * state + 0x3619)
/// mod 65536, starting from 1234. Each call advances the state once.
class K7Random16
{
public:
    K7Random16() = default;
    explicit K7Random16(uint16_t seed) : state(seed) {}

    void setSeed(uint16_t seed) { state = seed; }
    /// state / 65535: 0..1.
    float nextUnipolar() { return float(advance()) * (1.0f / 65535.0f); }
    /// state * 2 / 65535 - 1: -1..1.
    float nextBipolar() { return float(advance()) * (2.0f / 65535.0f) - 1.0f; }
    /// The state as a signed 16-bit value.
    int16_t nextRaw() { return int16_t(advance()); }

    uint16_t multiplier = 0x358D;
    uint16_t increment = 0x3619;
    uint16_t state = 1234;

private:
    uint16_t advance()
    {
        state = uint16_t(uint32_t(multiplier) * state + increment);
        return state;
    }
};
