#pragma once
// One of the synth's effects made by code and prepared as an Effect element
// prepares it, the test signals played through it (interleaved stereo) and
// the measurements made on what comes back.

#include "PlexaFX.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace plexafxtest {

/// Interleaved stereo frames.
using Frames = std::vector<float>;

/// `frames` frames of noise, each channel uniform in -amplitude..amplitude.
inline Frames noise(int frames, float amplitude, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(-amplitude, amplitude);
    Frames f(size_t(2 * frames));
    for (float& x : f)
        x = value(rng);
    return f;
}

/// A click of `left` and `right` at frame 0, then silence.
inline Frames click(int frames, float left = 1.0f, float right = 1.0f)
{
    Frames f(size_t(2 * frames), 0.0f);
    f[0] = left;
    f[1] = right;
    return f;
}

/// Channel `channel` (0 left, 1 right) of interleaved frames.
inline std::vector<float> channel(const Frames& f, int channel)
{
    std::vector<float> c(f.size() / 2);
    for (size_t i = 0; i < c.size(); ++i)
        c[i] = f[2 * i + size_t(channel)];
    return c;
}

/// The first frame from `from` on where |x| exceeds `level`; -1 for none.
inline int firstAbove(const std::vector<float>& x, float level, int from = 0)
{
    for (size_t i = size_t(from); i < x.size(); ++i) {
        if (std::fabs(x[i]) > level)
            return int(i);
    }
    return -1;
}

/// The energy of x[from, to).
inline double energy(const std::vector<float>& x, int from, int to)
{
    double sum = 0.0;
    for (int i = from; i < to && i < int(x.size()); ++i)
        sum += double(x[size_t(i)]) * double(x[size_t(i)]);
    return sum;
}

/// An effect of `code` prepared as an Effect element prepares one: tempo,
/// rate, then the values given (the others keep the effect's defaults).
struct EffectRig
{
    explicit EffectRig(int code, float rate = 44100.0f, std::vector<std::pair<int, float>> values = {},
                       float beatsPerMinute = 120.0f)
        : fx(createFX(code))
    {
        if (!fx)
            return;
        if (beatsPerMinute > 0.0f)
            fx->setTempo(beatsPerMinute, beatsPerMinute / 60.0f / rate);
        fx->setSampleRate(rate);
        for (const auto& v : values)
            fx->setParam(v.first, v.second);
    }

    /// Processes `f` in place in blocks of `block` frames, as sound.
    Frames& run(Frames& f, int block = 512, double position = 0.0)
    {
        const int frames = int(f.size() / 2);
        for (int done = 0; done < frames; done += block) {
            uint8_t silent = 0;
            fx->process(f.data() + 2 * done, std::min(block, frames - done), position, &silent);
        }
        return f;
    }
    /// The response to a click (left, right) over `frames` frames.
    Frames clickResponse(int frames, float left = 1.0f, float right = 1.0f, int block = 512)
    {
        Frames f = click(frames, left, right);
        return run(f, block);
    }

    std::string text(int index) const
    {
        char out[64] = "?";
        fx->paramText(index, out, sizeof out);
        return out;
    }
    std::string name(int index) const
    {
        char out[64] = "?";
        fx->paramName(index, out, sizeof out);
        return out;
    }
    template <class Effect>
    Effect& as() const
    {
        auto* effect = dynamic_cast<Effect*>(fx.get());
        EXPECT_NE(effect, nullptr);
        return *effect;
    }

    std::unique_ptr<FX> fx;
};

} // namespace plexafxtest
