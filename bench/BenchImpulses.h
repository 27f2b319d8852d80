#pragma once
// ConvolutionLeslie's impulse set is content, not part of the program: the
// effect benchmarks serve one of the size such a set has (64 impulses of 512
// frames of decaying seeded noise), so that the convolution is what gets
// timed. effect_bench.sh gives sox a FIR of the same length.

#include "modulation/RotaryImpulses.h"

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

class BenchImpulses : public K7ImpulseSource
{
public:
    static constexpr int Count = 64;
    static constexpr int Length = 512;

    BenchImpulses() : m_data(std::size_t(Count * Length))
    {
        std::mt19937 rng(760);
        std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
        for (int i = 0; i < Count * Length; ++i)
            m_data[std::size_t(i)] = noise(rng) * std::exp(-float(i % Length) / 100.0f);
    }
    void* acquire(const char*, K7ImpulseSet& set) override
    {
        set = K7ImpulseSet{m_data.data(), Count * Length, 1, 32, Length};
        return this;
    }
    void release(void*) override {}

private:
    std::vector<float> m_data;
};
