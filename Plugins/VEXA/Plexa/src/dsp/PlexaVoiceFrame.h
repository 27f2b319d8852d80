#pragma once
// The frame every render routine of a voice shares, for the files that
// define the routines: the start delay, the refresh from a changed element,
// a control tick every 32 frames, the source sample, the filter and the
// panned output ramping across the tick.
//
// A routine is renderVoice<Source, Filter>: Source gives tick(voice) (its
// per-tick work after the voice's control tick) and next(voice) (one source
// sample); Filter gives run(voice, x) (one filtered sample). Both are
// inlined into the one loop per routine, so the loop carries no tests of
// format or filter. Audio thread.

#include "PlexaElementValues.h"
#include "QVPlexaElement.h"
#include "QVPlexaVoice.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace plexaframe {

/// The first stage's state-variable filter, fed with the sum of the input
/// and the previous input (so its low tap is twice the input at DC), and a
/// second stage on its low output. The output is the tap the filter type
/// chose, or 2 × input − tap for the inverting types.
struct StateVariable
{
    static float run(QVPlexaVoice& v, float x)
    {
        PlexaVoiceFilter& f = v.filter;
        PlexaFilterChain& c = f.chain[0];
        c.high = f.d * c.band - x - c.previous + c.low;
        c.band -= c.high * f.f1;
        c.low += c.band * f.f;
        c.previous = x;
        c.band2 -= (c.band2 - c.low + c.low2) * f.g;
        c.low2 += c.band2 * f.g;
        const float out = *f.tap[0];
        return f.invert ? 2.0f * x - out : out;
    }
};

/// Four one-pole stages with a limited, shaped feedback from the fourth: the
/// Analog element's ladder option. The tap picks stage 1, 2 or 4; there is
/// no inversion.
struct Ladder
{
    static float run(QVPlexaVoice& v, float x)
    {
        PlexaVoiceFilter& f = v.filter;
        float feedback = f.ladder[3];
        if (std::fabs(feedback) >= 2.0f)
            feedback = feedback > 0.0f ? 2.0f : -2.0f;
        // A soft knee: f - f³/12 bends the feedback over as it grows, scaled
        // so that the limit of 2 still gives 1.41.
        const float shaped = (feedback - feedback * feedback * feedback * (1.0f / 12.0f)) * 1.0576f;
        float input = 2.0f * x + (x - shaped) * f.ladderResonance;
        const float c = f.ladderCoefficient;
        for (int k = 0; k < 4; ++k) {
            float& s = f.ladder[k];
            s += (input + f.ladderInput[k] - 2.0f * s) * c;
            f.ladderInput[k] = input;
            input = s;
        }
        return *f.tap[0];
    }
};

/// Sample `index` of 16-bit little-endian data (the host's order).
inline int32_t sample16(const uint8_t* data, int32_t index)
{
    int16_t value;
    std::memcpy(&value, data + 2 * index, sizeof value);
    return value;
}

/// The float a noise word reads as (128..129 or 64..64.5).
inline float noiseValue(uint32_t word)
{
    float value;
    std::memcpy(&value, &word, sizeof value);
    return value;
}

/// One frame's step of a noise word: its low 16 bits times 91.
inline uint32_t stepNoise(uint32_t word)
{
    return (word & 0xFFFF0000u) | ((word * 91u) & 0xFFFFu);
}

/// A noise word whose float lies at `value` (its low half then runs on).
inline uint32_t noiseWord(float value)
{
    uint32_t word;
    std::memcpy(&word, &value, sizeof word);
    return word;
}

/// Where level 0..6 of a wave begins, in points from the wave's start.
constexpr int kWaveLevelStart[PlexaWavetableState::LevelCount] = {0, 257, 386, 451, 484, 501, 510};

/// One sample of the wavetable at its phase (the two points around it,
/// interpolated, over 32768), then one step on. At the end of a cycle the
/// next cycle's level and wave are chosen: the coarsest level that still
/// has more than four points per step's worth of phase, and the wave that
/// `selector` (0..1) names.
inline float readWave(PlexaWavetableState& w, float selector)
{
    float value = 0.0f;
    if (w.waves) {
        const int32_t first = w.wave * PlexaWavetableState::WaveStride + kWaveLevelStart[w.level];
        const uint32_t position = w.phase >> w.level;
        const auto k = int32_t(position >> 15);
        const int32_t fraction = int32_t(position & 0x7FFF);
        const int32_t a = int16_t(uint16_t(sample16(w.waves, first + k)) ^ w.xorWord);
        const int32_t b = int16_t(uint16_t(sample16(w.waves, first + k + 1)) ^ w.xorWord);
        // 128 × point + the interpolated difference, in 1/2^22: the point
        // over 32768, without leaving integers before the end.
        value = float(a * 128 + (((b - a) * fraction) >> 8)) * (1.0f / 4194304.0f);
    }
    w.phase += w.increment;
    if (w.phase >= PlexaWavetableState::Cycle) {
        w.phase -= PlexaWavetableState::Cycle;
        int level = 0;
        while (level < PlexaWavetableState::LevelCount - 1 && ((w.increment >> level) >> 17) != 0)
            ++level;
        w.level = level;
        const float wave = selector * 64.0f;
        w.wave = wave >= 63.0f ? 63 : wave > 0.0f ? int(wave) : 0;
    }
    return value;
}

/// The step of a wavetable playing `cycles` cycles per sample: whole phase
/// units, at most half a cycle; 0 without a table.
inline uint32_t waveIncrement(const PlexaWavetableState& w, float cycles)
{
    const float units = cycles * w.scale;
    if (!(units > 0.0f))
        return 0;
    return units >= float(PlexaWavetableState::MaxIncrement) ? PlexaWavetableState::MaxIncrement : uint32_t(units);
}

template <class Source, class Filter>
void renderVoice(QVPlexaVoice& v, float* mix, int frames)
{
    if (!v.element)
        return;
    v.lfoRead = 0;
    if (v.startDelay != 0) {
        // A negative delay waits for the note-off, however long: it is not
        // counted down (counting it would wrap it positive in the end).
        if (v.startDelay < 0)
            return;
        if (v.startDelay >= frames) {
            v.startDelay -= frames;
            return;
        }
        mix += 2 * v.startDelay;
        frames -= v.startDelay;
        v.startDelay = 0;
    }
    if (v.element->values().changes != v.elementChangesSeen)
        v.refreshFromElement();

    float left = v.outputGain[0];
    float right = v.outputGain[1];
    for (int i = 0; i < frames; ++i) {
        if (--v.controlCounter < 0) {
            v.outputGain[0] = left;
            v.outputGain[1] = right;
            v.controlTick();
            Source::tick(v);
        }
        const float out = Filter::run(v, Source::next(v));
        left += v.outputSlope[0];
        right += v.outputSlope[1];
        mix[2 * i] += left * out;
        mix[2 * i + 1] += right * out;
    }
    v.outputGain[0] = left;
    v.outputGain[1] = right;
}

} // namespace plexaframe
