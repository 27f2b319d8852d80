#pragma once
// Made-up signals for the sample analyses: clicks on a grid, drum hits, and
// samples built around them in memory.

#include "K7Samples/Sample.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace analysistest {

constexpr float kRate = 44100.0f;

/// A short decaying click of the given height at each position.
inline std::vector<float> clicks(int frames, const std::vector<int>& positions, float height = 0.9f)
{
    std::vector<float> x(static_cast<std::size_t>(frames), 0.0f);
    for (int p : positions) {
        for (int i = 0; i < 64 && p + i < frames; ++i)
            x[std::size_t(p + i)] += height * std::exp(-i / 8.0f) * (i % 2 ? -1.0f : 1.0f);
    }
    return x;
}

/// Click positions every `period` frames from `first`.
inline std::vector<int> grid(int frames, int period, int first = 0)
{
    std::vector<int> p;
    for (int at = first; at < frames; at += period)
        p.push_back(at);
    return p;
}

enum class Drum { Kick, Snare, Hat };

/// Adds one drum hit at `at`: a kick is a falling 120 -> 50 Hz sine, a snare
/// a 200 Hz tone with mid noise, a hat a short burst of high noise.
inline void addDrum(std::vector<float>& x, int at, Drum drum, uint32_t& seed)
{
    auto noise = [&seed]() {
        seed = seed * 1664525u + 1013904223u;
        return float(int32_t(seed)) / 2147483648.0f;
    };
    const int length = drum == Drum::Hat ? 2000 : 9000;
    double phase = 0.0;
    float hp = 0.0f, previous = 0.0f, bp1 = 0.0f, bp2 = 0.0f;
    for (int i = 0; i < length && at + i < int(x.size()); ++i) {
        const double t = i / double(kRate);
        float v = 0.0f;
        switch (drum) {
        case Drum::Kick: {
            const double f = 50.0 + 70.0 * std::exp(-t * 30.0);
            phase += 2.0 * M_PI * f / kRate;
            v = float(0.9 * std::sin(phase) * std::exp(-t * 12.0));
            break;
        }
        case Drum::Snare: {
            // Noise through a crude band-pass around 0.3-1.5 kHz, plus the
            // tone.
            const float n = noise();
            bp1 += 0.2f * (n - bp1);
            bp2 += 0.04f * (bp1 - bp2);
            phase += 2.0 * M_PI * 200.0 / kRate;
            v = float((2.5 * (bp1 - bp2) + 0.3 * std::sin(phase)) * std::exp(-t * 25.0));
            break;
        }
        case Drum::Hat: {
            // Twice differentiated noise: its energy lies above 8 kHz.
            const float n = noise();
            const float d = n - previous;
            previous = n;
            v = float(0.2 * (d - hp) * std::exp(-t * 90.0));
            hp = d;
            break;
        }
        }
        // Faded to nothing by the hit's end, so that the end is no click.
        const float fade = 1.0f - float(i) / length;
        x[std::size_t(at + i)] += v * fade * fade;
    }
}

/// A sample owning a copy of interleaved values: 32-bit floats or 16-bit
/// integers.
template <class T>
std::unique_ptr<Sample> sampleOf(const std::vector<T>& values, int channels, float rate = kRate)
{
    const int32_t bytes = int32_t(values.size() * sizeof(T));
    char* data = new char[std::size_t(bytes > 0 ? bytes : 1)];
    if (bytes > 0)
        std::memcpy(data, values.data(), std::size_t(bytes));
    auto s = std::make_unique<Sample>("made.wav", data, bytes, nullptr);
    s->bits = int8_t(8 * sizeof(T));
    s->fileBits = s->bits;
    s->channels = channels;
    s->frames = int(values.size()) / channels;
    s->sampleRate = rate;
    return s;
}

inline std::unique_ptr<Sample> floatSample(const std::vector<float>& values, int channels, float rate = kRate)
{
    return sampleOf(values, channels, rate);
}

inline std::unique_ptr<Sample> int16Sample(const std::vector<int16_t>& values, int channels, float rate = kRate)
{
    return sampleOf(values, channels, rate);
}

} // namespace analysistest
