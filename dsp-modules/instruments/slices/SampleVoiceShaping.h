#pragma once
// The filter and the two envelopes a sample player (the slice player, the
// stretcher) shapes each voice with: the envelopes' settings and the
// filter's values derived from the player's rows (SampleVoiceShaping), and
// the part of a voice both players' voices hold (SampleVoice).
//
// Threads: the rows are applied on the control thread (and in prepare),
// which writes the envelope settings and the derived values; the audio
// thread reads them (relaxed: each is a value of its own) and alone moves
// the gliding cutoff.

#include "common/EnvelopeGenerator.h"
#include "common/SampleLoopReader.h"
#include "common/SampleVoiceFilter.h"

#include "K7Engine/K7Relaxed.h"
#include "K7Engine/K7VoiceManager.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

class K7ContentItem;

/// What every voice of a sample player holds: its key, the sample it plays
/// and the reader on it, its two envelopes and its filter, and where it
/// stands in the control loop (SampleVoiceLoop.h). Each player's voice adds
/// its own state and reports its levels.
struct SampleVoice : K7Voice
{
    int32_t note = 0;
    /// Whether a choking note may cut it now.
    bool chokeable = false;
    int32_t controlCountdown = 0;
    uint32_t changesSeen = 0;
    const K7ContentItem* sample = nullptr;
    SampleLoopReader reader;
    EnvelopeGenerator filterEnvelope;
    EnvelopeGenerator ampEnvelope;
    SampleVoiceFilter filter;
    /// Natural-log units the voice's cutoff sits off the player's.
    float cutoffOffset = 0.0f;
};

struct SampleVoiceShaping
{
    EnvelopeParams filterParams;
    EnvelopeParams ampParams;
    K7Relaxed<bool> filterOn{true};
    K7Relaxed<int> filterMode{0};
    /// The filter's damping for its mode and resonance.
    K7Relaxed<float> damping{1.0f};
    /// Natural-log cutoff the current one glides to.
    K7Relaxed<float> cutoffTarget{0.0f};
    /// The filter envelope's depth in natural-log units.
    K7Relaxed<float> filterEnvelopeDepth{0.0f};
    /// Audio thread (and prepare): the cutoff as it glides.
    float cutoff = 0.0f;

    /// Control thread, once at construction: the envelopes' fixed settings
    /// (the filter's velocity curve, the amplitude's, its fast release) and
    /// their tick rate.
    void setUp(float ticksPerSecond)
    {
        filterParams.setParameter(EnvelopeParams::VelocityCurveIndex, 0.4f);
        ampParams.setParameter(EnvelopeParams::VelocityCurveIndex, 0.6f);
        ampParams.setParameter(EnvelopeParams::FastReleaseTime, 0.1f);
        setTickRate(ticksPerSecond);
    }
    /// The rate the voices tick their envelopes at.
    void setTickRate(float ticksPerSecond)
    {
        filterParams.setSampleRate(ticksPerSecond);
        ampParams.setSampleRate(ticksPerSecond);
    }

    /// The filter mode (3: EQ) and a resonance 0 ... 1.
    void setModeAndResonance(int mode, float reso)
    {
        filterMode = mode;
        const float g = mode == 3 ? 0.8f - 0.45f * reso : 1.0f - reso;
        damping = 1.5f * g * g + 0.003f;
    }
    /// A normalised Cutoff x: 20 Hz to 40 kHz.
    void setCutoff(float x, float rate) { cutoffTarget = std::log(2.0f * float(M_PI) * 20.0f / rate) + 7.6009f * x; }
    /// A normalised envelope depth x.
    void setEnvelopeDepth(float x) { filterEnvelopeDepth = (x - 0.5f) * (1.0f + 3.5f * std::fabs(x - 0.5f)) * 6.9f; }

    /// The cutoff at its target at once (construction, prepare).
    void settle() { cutoff = cutoffTarget; }
    /// Audio thread, each block: the cutoff moved towards its target by 32
    /// natural-log units a second over `frames`, without overshoot.
    void glide(int frames, float rate)
    {
        const float target = cutoffTarget;
        const float step = float(frames) * 32.0f / rate;
        cutoff = cutoff < target ? std::min(cutoff + step, target) : std::max(cutoff - step, target);
    }
};
