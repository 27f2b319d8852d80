#pragma once
// The frame every render routine of a voice shares, for the files that
// define the routines: the start delay, the refresh from a changed element,
// a control tick every 32 frames, the source sample, the filter and the
// panned output ramping across the tick.
//
// A routine is renderVoice<Source, Filter>. Source gives tick(voice) (its
// per-tick work after the voice's control tick); an instance made from the
// voice for each run of frames between ticks gives next(voice, filter) (one
// source sample) and store(voice) (it writes back what it kept). Filter
// gives run(filter, x) (one filtered sample). Both are inlined into the one
// loop per routine, so the loop carries no tests of format or filter; the
// filter and the source work on copies for the run, which the compiler
// keeps in registers. Audio thread.

#include "PlexaElementValues.h"
#include "QVPlexaElement.h"
#include "QVPlexaVoice.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace plexaframe {

/// The first stage's state-variable filter, fed with the sum of the input
/// and the previous input (so its low tap is twice the input at DC), and a
/// second stage on its low output. The output is the tap the filter type
/// chose, or 2 × input − tap for the inverting types (see the weights).
/// `SecondStage` false leaves out the second stage, for the types that do
/// not listen to it: what is heard is the same. `LowTap` true hears the
/// last stage's low tap without the weights (the low-pass types, the most
/// played): the loop then keeps five fewer constants in registers.
template <bool SecondStage, bool LowTap = false>
struct StateVariable
{
    static float run(PlexaVoiceFilter& f, float x)
    {
        PlexaFilterChain& c = f.chain[0];
        // h = d band - (x + previous) + low, band -= h f1, low += band f,
        // with the terms that do not wait for the last frame's low summed
        // first: the frame then waits on low for two operations only.
        const float input = x + c.previous;
        const float ahead = c.band - f.f1 * (f.d * c.band - input);
        c.high = f.d * c.band - input + c.low;
        c.band = ahead - f.f1 * c.low;
        c.low += c.band * f.f;
        c.previous = x;
        const float* w = f.tapWeight;
        if (!SecondStage && LowTap)
            return c.low;
        if (!SecondStage)
            return f.dryWeight * x + w[0] * c.low + w[1] * c.band + w[2] * c.high;
        c.band2 -= (c.band2 - c.low + c.low2) * f.g;
        c.low2 += c.band2 * f.g;
        if (LowTap)
            return c.low2;
        return f.dryWeight * x + w[3] * c.low2 + w[4] * c.band2;
    }
};

/// A routine through the state-variable filter, with or without its second
/// stage as the voice's filter type needs.
template <class Source>
void renderThroughStateVariable(QVPlexaVoice& v, float* mix, int frames);

/// Four one-pole stages with a limited, shaped feedback from the fourth: the
/// Analog element's ladder option. `Stage` is the stage heard (0, 1 or 3:
/// the filter type's tap); there is no inversion.
template <int Stage>
struct Ladder
{
    static float run(PlexaVoiceFilter& f, float x)
    {
        float feedback = f.ladder[3];
        // A branch rather than min/max: it is rarely taken, and predicted
        // it adds nothing to the frame's chain of dependent operations.
        if (std::fabs(feedback) >= 2.0f)
            feedback = feedback > 0.0f ? 2.0f : -2.0f;
        // A soft knee: (f - f³/12) × 1.0576 bends the feedback over as it
        // grows (the limit of 2 gives 1.41). The input is 2 x + (x - that) ×
        // resonance, summed as ((2 + r) x - k f) + (k/12) f × f² so that
        // only f² waits for the last frame.
        const float r = f.ladderResonance;
        const float k = r * 1.0576f;
        const float squared = feedback * feedback;
        const float linear = (2.0f + r) * x - k * feedback;
        const float cubic = (k * (1.0f / 12.0f)) * feedback;
        // Each stage: s += (input + previous input - 2 s) c, i.e.
        // s_i = a_i + c s_(i-1) with a_i = (1 - 2c) s_i + c × its previous
        // input, all known from the last frame. Written out through the
        // stages, the fourth is a_3 + c a_2 + c² a_1 + c³ a_0 + c⁴ input: the
        // feedback waits for one multiply and add after the input, not four.
        const float c = f.ladderCoefficient;
        const float keep = f.ladderKeep;
        const float c2 = c * c;
        const float c3 = c2 * c;
        const float c4 = c2 * c2;
        float* s = f.ladder;
        float* previous = f.ladderInput;
        const float a0 = keep * s[0] + c * previous[0];
        const float a1 = keep * s[1] + c * previous[1];
        const float a2 = keep * s[2] + c * previous[2];
        const float a3 = keep * s[3] + c * previous[3];
        const float input = linear + cubic * squared;
        const float s0 = a0 + c * input;
        const float s1 = (a1 + c * a0) + c2 * input;
        const float s2 = (a2 + c * a1 + c2 * a0) + c3 * input;
        const float s3 = (a3 + c * a2 + c2 * a1 + c3 * a0) + c4 * input;
        previous[0] = input;
        previous[1] = s0;
        previous[2] = s1;
        previous[3] = s2;
        s[0] = s0;
        s[1] = s1;
        s[2] = s2;
        s[3] = s3;
        return s[Stage];
    }
};

/// A routine through the ladder, its loop chosen by the stage heard.
template <class Source>
void renderThroughLadder(QVPlexaVoice& v, float* mix, int frames);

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

/// The frame's start for every routine: what a start delay leaves of the
/// block and a refresh from a changed element. False when nothing renders.
inline bool startFrame(QVPlexaVoice& v, float*& mix, int& frames)
{
    if (!v.element)
        return false;
    v.lfoRead = 0;
    if (v.startDelay != 0) {
        // A negative delay waits for the note-off, however long: it is not
        // counted down (counting it would wrap it positive in the end).
        if (v.startDelay < 0)
            return false;
        if (v.startDelay >= frames) {
            v.startDelay -= frames;
            return false;
        }
        mix += 2 * v.startDelay;
        frames -= v.startDelay;
        v.startDelay = 0;
    }
    if (v.element->values().changes != v.elementChangesSeen)
        v.refreshFromElement();
    return true;
}

/// One routine's frame. A mono source gives next(voice, filter), one
/// sample; a `Stereo` source gives next(voice, x), both channels' samples in
/// x, each run through its own filter chain with the same coefficients
/// (chain 0 left, chain 1 right), the right output taking the right chain's.
template <class Source, class Filter, bool Stereo = false>
void renderVoice(QVPlexaVoice& v, float* mix, int frames)
{
    if (!startFrame(v, mix, frames))
        return;

    // Runs of frames between control ticks: no call inside a run, and the
    // mix never overlaps the voice (said so).
    float* __restrict out = mix;
    float left = v.outputGain[0];
    float right = v.outputGain[1];
    for (int i = 0; i < frames;) {
        if (v.controlCounter <= 0) {
            v.outputGain[0] = left;
            v.outputGain[1] = right;
            v.controlTick();
            Source::tick(v);
            v.controlCounter = QVPlexaVoice::TickFrames;
        }
        const int run = std::min(frames - i, v.controlCounter);
        const float slopeLeft = v.outputSlope[0];
        const float slopeRight = v.outputSlope[1];
        PlexaVoiceFilter filter = v.filter;
        PlexaVoiceFilter filterRight;
        if constexpr (Stereo) {
            filterRight = v.filter;
            filterRight.chain[0] = v.filter.chain[1];
        }
        Source source(v);
        for (int end = i + run; i < end; ++i) {
            float yl, yr;
            if constexpr (Stereo) {
                float x[2];
                source.next(v, x);
                yl = Filter::run(filter, x[0]);
                yr = Filter::run(filterRight, x[1]);
            } else {
                yl = yr = Filter::run(filter, source.next(v, filter));
            }
            left += slopeLeft;
            right += slopeRight;
            out[2 * i] += left * yl;
            out[2 * i + 1] += right * yr;
        }
        source.store(v);
        v.filter = filter;
        if constexpr (Stereo)
            v.filter.chain[1] = filterRight.chain[0];
        v.controlCounter -= run;
    }
    v.outputGain[0] = left;
    v.outputGain[1] = right;
}

template <class Source>
void renderThroughStateVariable(QVPlexaVoice& v, float* mix, int frames)
{
    const PlexaVoiceFilter& f = v.filter;
    const bool lowTap = !f.invert && f.tapWeight[f.secondStage ? 3 : 0] == 1.0f;
    if (f.secondStage) {
        if (lowTap)
            renderVoice<Source, StateVariable<true, true>>(v, mix, frames);
        else
            renderVoice<Source, StateVariable<true>>(v, mix, frames);
    } else if (lowTap) {
        renderVoice<Source, StateVariable<false, true>>(v, mix, frames);
    } else {
        renderVoice<Source, StateVariable<false>>(v, mix, frames);
    }
}

template <class Source>
void renderThroughLadder(QVPlexaVoice& v, float* mix, int frames)
{
    switch (v.filter.ladderStage) {
    case 0:
        renderVoice<Source, Ladder<0>>(v, mix, frames);
        break;
    case 1:
        renderVoice<Source, Ladder<1>>(v, mix, frames);
        break;
    default:
        renderVoice<Source, Ladder<3>>(v, mix, frames);
        break;
    }
}

} // namespace plexaframe
