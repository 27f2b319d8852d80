#pragma once
// "MultiChorus": a stereo chorus of three, four or six voices. Each input
// channel has its own delay line; six read heads glide toward LFO-driven
// delays (triangle or sine), two or three per line. The band below "Low
// Cut" is kept out of the effect and passes dry. The six-voice triangle
// setting is a cascade: two heads on a mono line feed a second line that the
// other four heads read.
//
// The LFO, the head targets and the smoothed depth, pre-delay and low cut
// are updated every 32 samples. Switching voices or wave silences the wet
// signal and fades it in again. Silence: the flag protocol applies only
// while no ramp moves; over silent blocks the LFO keeps time.
//
// Threads: setParameter on the control thread; prepare and process on the
// audio thread.

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7FloatBuffer.h"
#include "K7Engine/K7Relaxed.h"

#include "common/EffectContract.h"
#include "modulation/ModDelayHead.h"

class MultiChorus : public K7Effect
{
public:
    enum Parameter { Rate = 0, Depth, PreDelay, Width, LowCut, Mode, LfoWave, Mix, ParameterCount };
    /// The "Voices" steps.
    enum Voices { ThreeVoices = 0, FourVoices, SixVoices };

    MultiChorus(qel::INode* parent, qvStreamInfo* streamInfo);
    ~MultiChorus() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;

    /// The LFO phase, -1 ... 1 (tests).
    double lfoPhase() const { return m_phase; }
    /// Head h's delay in samples (tests).
    float headDelay(int h) const { return m_heads[h].delay(m_write, m_size, 1); }

    /// Samples between control updates.
    static constexpr int UpdateInterval = 32;

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    struct Smoothed
    {
        K7Relaxed<float> target{0.0f};
        float value = 0.0f;
    };

    void apply(int index);
    void update();
    void aimStandard(float a, float k, float b);
    void aimCascade(float a, float l, float m);
    float shape(double v) const;
    /// How the heads feed the outputs: the cascade; two or three voices a
    /// side (heads 4 and 5 only keep moving); three a side.
    enum class Layout { Cascade, Standard, StandardSix };
    template <Layout layout>
    void render(const float* inL, const float* inR, float* outL, float* outR, int frames);

    K7FloatBuffer m_lines[2];
    int m_size = 0;
    int m_write = 0;
    ModDelayHead m_heads[6];
    double m_phase = 0.0;
    K7Relaxed<double> m_increment{0.0};
    int m_countdown = 1;
    // Set by setParameter; process takes them at its next block.
    K7Relaxed<int> m_voices{FourVoices};
    K7Relaxed<bool> m_sineSetting{true};
    K7Relaxed<float> m_spreadSetting{0.4f};
    K7Relaxed<float> m_secondGainSetting{1.0f};
    // What the audio thread runs with.
    int m_runVoices = FourVoices;
    bool m_sine = true;
    float m_spread = 0.4f;
    float m_secondGain = 1.0f;
    Smoothed m_depth;
    Smoothed m_preDelay;
    Smoothed m_lowCut;
    float m_control = 0.0f; // the smoothing coefficient of those three
    K7RampFlag m_rampFlag;
    K7Ramp m_inputGain;
    K7Ramp m_width;
    K7Ramp m_dry;
    K7Ramp m_wet;
    float m_band[2] = {0.0f, 0.0f};
    float m_low[2] = {0.0f, 0.0f};
    float m_emphasis[2] = {0.0f, 0.0f};
};
