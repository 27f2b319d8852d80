#pragma once
// "Decimator": sample-rate and bit-depth reduction. The input is held for a
// period that an LFO and an envelope of the input modulate, optionally
// driven into a hard clip with noise modulation, quantised, rectified,
// freed of DC and mixed with the dry signal. The anti-aliased mode filters
// the input to the hold rate first, places each held step at its exact
// fractional instant as a band-limited step (BlepBuffer) and filters the
// result again: the images a plain sample-and-hold folds back are far
// weaker.
//
// Random numbers (noise, the S&H, Morse and Random waves) come from the
// module's own 15-bit generator, seeded at prepare.
//
// Threads: setParameter and getParameterDescriptor on the control thread;
// prepare, process and streamInfoChanged on the audio thread.

#include "K7Base/k7Random.h"
#include "K7Dsp/BlepBuffer.h"
#include "K7Engine/K7Effect.h"
#include "K7Engine/K7Relaxed.h"

#include "common/EffectContract.h"

class Decimator : public K7Effect
{
public:
    enum Parameter {
        BitDepth = 0,
        Clip,
        Rectify,
        Noise,
        SampleRate,
        AntiAlias,
        PreFilter,
        PostFilter,
        LfoSync,
        LfoRate,
        LfoWave,
        LfoDepth,
        EnvAttack,
        EnvRelease,
        EnvDepth,
        Mix,
        DcBias,
        ParameterCount
    };
    enum Wave { Sine = 0, Triangle, Saw, Square, Morse, SampleHold, Random };

    Decimator(qel::INode* parent, qvStreamInfo* streamInfo);
    ~Decimator() override;

    bool prepare(qvStreamInfo* info) override;
    /// DC Bias is stored without telling the listener.
    void setParameter(int index, float value) override;
    /// Re-derives a synced LFO rate (the tempo may have changed).
    void streamInfoChanged(int flags, double value) override;
    /// LFO Rate shows a note value while this instance's LFO Sync is on.
    const ParameterDescriptor* getParameterDescriptor(int index) const override;

    /// The LFO's output for a phase (0 ... 1) and its two random values.
    static float lfoValue(int wave, double phase, float current, float previous);
    float holdPeriod() const { return m_holdPeriod; }
    float quantiserStep() const { return m_step; }

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    enum Ramp { MixLevel = 0, ClipGain, ClipCompensation, RectifyAmount, RampCount };
    struct AntiAliasChannel
    {
        float a1 = 0.0f, b1 = 0.0f, a2 = 0.0f, b2 = 0.0f, b1Previous = 0.0f; // pre-filter
        float c1 = 0.0f, d1 = 0.0f, c2 = 0.0f, d2 = 0.0f, d1Previous = 0.0f; // post-filter
        float previousInput = 0.0f; // b2 one frame back
        float quantised = 0.0f;     // the last held value
        float held = 0.0f;          // the integrated steps
        BlepBuffer steps;
    };

    void apply(int index);
    void applyRate();
    float lfoStep();
    // The quantiser's values for a block.
    struct Quantiser
    {
        float levels, offset, step, noise;
    };
    static float holdValue(float n, float r, const float* v, const Quantiser& q, bool drive);
    void clearAntiAlias();

    K7Rand15 m_random;
    K7Ramp m_ramps[RampCount];
    K7RampFlag m_rampFlag;
    K7Relaxed<float> m_levels{65536.0f}, m_stepTarget{1.0f / 65536.0f};
    K7Relaxed<float> m_noise{0.0f};
    K7Relaxed<float> m_logRatio{0.0f};
    K7Relaxed<bool> m_antiAlias{false};
    K7Relaxed<float> m_preFactor{3.2f}, m_postFactor{3.2f};
    K7Relaxed<bool> m_sync{false};
    K7Relaxed<double> m_cyclesPerBeat{1.0};
    K7Relaxed<double> m_increment{0.0};
    K7Relaxed<int> m_wave{Sine};
    K7Relaxed<float> m_lfoDepth{0.0f};
    K7Relaxed<float> m_attack{0.0f}, m_release{0.0f};
    K7Relaxed<float> m_envDepth{0.0f};
    K7Relaxed<float> m_offset{100.0f};

    float m_step = 1.0f / 65536.0f;
    float m_holdCounter = 0.5f;
    float m_holdPeriod = 1.0f;
    float m_held[2] = {};
    float m_dc[2] = {};
    int m_tick = 1;
    int m_tickLength = 1;
    float m_peak = 0.0f;
    float m_envelope = 0.0f;
    double m_phase = 0.0;
    float m_randomValue = 0.0f, m_previousRandom = 0.0f;
    float m_maxPeriod = 100.0f;
    float m_dcRate = 0.0f;
    AntiAliasChannel m_aa[2];
};
