#pragma once
// One biquad section of the parametric EQs, and their output gain stage,
// both with cross-faded changes: a new design does not replace the running
// coefficients at once but is faded in over about 20 ms (the coefficients
// move from the old set to the new along a curve that ends exactly on it),
// so every control can move while audio plays without clicks. A section
// designed "disabled" keeps its poles and gets the zeros that cancel them:
// unity gain, from which switching a band in or out fades as smoothly.
//
// Threads: design and setGain (control thread, or an assignment on the
// audio thread) write only the target and then count the change with a
// release; process (audio thread) sees the new count with an acquire and
// starts a cross-fade towards the target at its next block. reset and
// designs with smoothing off belong to prepare. magnitude works on copies
// and never touches what process reads.

#include "K7Engine/K7Relaxed.h"

#include <atomic>

enum class EqSectionType : int {
    LowPass1 = 0,
    HighPass1,
    LowPass2,
    HighPass2,
    Bell,
    LowShelf,
    HighShelf,
    Off,
};

/// The five coefficients of y = b0 x + b1 x1 + b2 x2 + a1 y1 + a2 y2.
struct EqCoefficients
{
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
};

class EqSection
{
public:
    static constexpr int MaxChannels = 5;

    EqSection() { reset(44100.0f); }

    /// Rate (at least 32000), states, coefficients and flags cleared; the
    /// section designed off, then smoothing on.
    void reset(float rate);
    /// f: the frequency as a share of the Nyquist frequency; d: damping
    /// (1 / Q); g: gain in dB. Out-of-range inputs are limited.
    void design(float f, float d, float g, EqSectionType type, bool enabled);
    void setSmoothing(bool on) { m_smoothing = on; }
    /// Filters `channels` channels of `frames` samples in place.
    template <int Channels>
    void process(float** buffers, int offset, int frames);
    /// A cross-fade runs or a new design waits for one.
    bool isBusy() const;
    /// |H| at `count` frequencies (shares of the Nyquist frequency) into
    /// out, computed from the last design; false (nothing written) when the
    /// target is disabled. Below 96 kHz the section is designed at half its
    /// frequency and evaluated at half of each frequency, which keeps the
    /// curve's top octave from bending towards the Nyquist frequency.
    bool magnitude(const float* frequencies, float* out, int count) const;

    /// The pure design, for the curve and for tests.
    static EqCoefficients coefficients(float f, float d, float g, EqSectionType type, bool enabled);

    /// Tests only: called on the audio thread when process has seen a new
    /// design's count and is about to take its target, so that a test can
    /// land another design in between. The program never sets it; set it
    /// before the threads start and clear it after they joined.
    using TargetPause = void (*)(const EqSection* section);
    static std::atomic<TargetPause> targetPause;
    EqCoefficients currentCoefficients() const { return m_current; }
    bool currentEnabled() const { return m_currentEnabled; }

private:
    template <int Channels>
    void filter(float** buffers, int offset, int frames, const EqCoefficients& c);
    template <int Channels>
    void crossFade(float** buffers, int offset, int frames);
    void flushStates();

    double m_s1[MaxChannels] = {};
    double m_s2[MaxChannels] = {};
    EqCoefficients m_current;
    bool m_currentEnabled = false;
    EqCoefficients m_start;
    EqCoefficients m_delta;
    float m_position = 0.0f;
    float m_step = 0.0f;
    bool m_fading = false;
    bool m_capturedEnabled = false;

    // Written by design, read by process after it sees a new count.
    K7Relaxed<float> m_target[5];
    K7Relaxed<bool> m_targetEnabled{false};
    std::atomic<int> m_changes{0};
    int m_seenChanges = 0;
    bool m_smoothing = true;

    float m_rate = 44100.0f;
    // The last design's inputs (the curve redesigns from them).
    K7Relaxed<float> m_frequency{0.5f};
    K7Relaxed<float> m_damping{1.0f};
    K7Relaxed<float> m_gain{0.0f};
    K7Relaxed<int> m_type{int(EqSectionType::Off)};
};

/// The EQs' output gain with the same cross-fade as a section.
class EqGainStage
{
public:
    EqGainStage() { reset(44100.0f); }

    void reset(float rate);
    /// dB, limited to +-48; within +-0.1 dB the stage is a plain copy.
    void setGain(float dB);
    void setSmoothing(bool on) { m_smoothing = on; }
    /// Writes `channels` outputs from the inputs times the gain.
    void process(float** in, float** out, int channels, int offset, int frames);
    bool isBusy() const;
    float currentGain() const { return m_current; }

private:
    float m_current = 1.0f;
    float m_start = 1.0f;
    float m_delta = 0.0f;
    bool m_currentEnabled = false;
    bool m_capturedEnabled = false;
    K7Relaxed<float> m_target{1.0f};
    K7Relaxed<bool> m_targetEnabled{false};
    std::atomic<int> m_changes{0};
    int m_seenChanges = 0;
    float m_position = 0.0f;
    float m_step = 0.0f;
    bool m_fading = false;
    bool m_smoothing = true;
};
