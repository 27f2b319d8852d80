#pragma once
// The master limiter's signal path: a stereo look-ahead peak limiter with a
// soft knee, make-up gain and a smoothed release.
//
// The detector takes the louder channel's peak, holds it for the hold time
// and lets it fall with the envelope release. The gain computer maps the
// envelope through a quadratic soft knee of width 2 x knee dB around the
// threshold: unity (times make-up) below it, the hard limit above it, so a
// loud mix leaves at threshold + make-up. The gain moves towards that with
// the attack when it falls and the release when it rises, and is applied to
// the signal delayed by the look-ahead, so the gain is already down when a
// peak leaves. Decibels and gains come from two tables, never from log or
// pow on the audio thread.
//
// Parameters move to new targets in ramps of the base's smoothing
// coefficient; while one moves ("dirty") the knee is recomputed for every
// sample, otherwise a sample costs one envelope step, at most one pair of
// look-ups and one delay step. A silent input costs nothing once the tail
// has run out.
//
// Bypass (inactive): the delayed signal clipped to +-ceiling.
//
// Threads: built on the GUI thread, then used by the audio thread alone.

#include "EffectAlgo.h"

#include <vector>

class MasterLimiterAlgo : public EffectAlgo
{
public:
    /// The fixed times and levels of the signal path.
    struct Settings
    {
        float ceiling = 1.0f;
        float envelopeReleaseMs = 30.0f;
        float holdMs = 30.0f;
        float attackMs = 0.2f;
        float lookaheadMs = 1.4f;
    };

    /// Threshold and make-up at 0 dB, knee 0.1 dB, release 30 ms, active,
    /// for the stream's rate (44.1 kHz without one).
    MasterLimiterAlgo(qvStreamInfo* info, const Settings& settings);
    ~MasterLimiterAlgo() override;

    /// Sizes the look-ahead for the stream's rate (allocating: at a format
    /// change only) and recomputes every time constant; gain back to 1, the
    /// envelope empty. The parameter targets stay; the next block ramps to
    /// them. False, changing nothing, for an unusable stream.
    bool prepare(qvStreamInfo* info) override;

    // Parameter targets: each starts a ramp at the next block.
    void setThreshold(float db);
    void setKnee(float db);
    void setMakeup(float db);
    void setRelease(float ms);
    void setActive(bool active);
    /// Activation from off to on: the detector starts empty, and threshold,
    /// knee and make-up ramp to their targets from 0 dB, 0.1 dB and 0 dB.
    void restart();

    /// One block: in[0..1][0..frames) to out[0..1][0..frames) (the same
    /// buffers for in-place work), delayed by delayLength() - 1 frames.
    /// `flags`: the host's process flags (silence in, silence out).
    void process(float* const* in, float* const* out, int frames, unsigned& flags);

    /// Decibels of a linear level, over the table's -61 .. +21 dB; outside
    /// it (and for NaN) the nearest end.
    static float toDb(float x);
    /// The linear gain of -100 .. +100 dB; outside it the nearest end.
    static float toLin(float db);

    /// The gain applied now relative to the make-up: 1 without reduction.
    float gainReduction() const { return m_gain / m_makeupLin; }
    int delayLength() const { return m_delayLength; }
    int holdSamples() const { return m_holdSamples; }
    int holdBits() const { return m_holdBits; }
    int holdStart() const { return m_holdStart; }
    bool active() const { return m_active; }
    /// The level bypass clips to.
    float ceiling() const { return m_settings.ceiling; }

private:
    void setUpEnvelope();
    void setUpCoefficients();
    void updateKnee();
    /// The detector and gain computer for one input frame.
    inline void follow(float left, float right);
    /// Writes one frame into the look-ahead and reads the oldest one.
    inline void delay(float left, float right, float& outLeft, float& outRight);
    void renderActive(float* const* in, float* const* out, int frames);
    void renderActiveRamping(float* const* in, float* const* out, int frames, float coefficient);
    void renderBypass(float* const* in, float* const* out, int frames, float gainStep);
    /// The step of a ramp this block; snaps to the target (step 0) once
    /// under `tolerance`, else marks the limiter dirty again.
    float rampStep(float& current, float target, float tolerance, float coefficient);

    Settings m_settings;
    // Look-ahead.
    std::vector<float> m_delay[2];
    int m_delayLength = 1;
    int m_writePos = 0;
    // Detector.
    float m_envelope = 0.0f;
    float m_envelopeHold = 0.0f; // c: what a holding envelope keeps of itself
    float m_envelopeFall = 1.0f; // 1 - c
    int m_holdSamples = 1;
    int m_holdBits = 1;
    int m_holdStart = 1;
    int m_holdCounter = 1;
    // Gain computer, in dB and linear.
    float m_threshold = 0.0f;
    float m_targetThreshold = 0.0f;
    float m_thresholdLin = 1.0f;
    float m_makeup = 0.0f;
    float m_targetMakeup = 0.0f;
    float m_makeupLin = 1.0f;
    float m_knee = 0.1f;
    float m_targetKnee = 0.1f;
    float m_kneeLow = 1.0f;
    float m_kneeHigh = 1.0f;
    float m_k2 = -2.5f;
    float m_k1 = -0.5f;
    float m_k0 = -0.025f;
    // Gain smoothing.
    float m_gain = 1.0f;
    float m_attack = 1.0f;
    float m_attackKeep = 0.0f;
    float m_releaseMs = 30.0f;
    float m_release = 1.0f;
    float m_releaseKeep = 0.0f;
    float m_releaseTarget = 1.0f;
    bool m_active = true;
    bool m_dirty = false;
};
