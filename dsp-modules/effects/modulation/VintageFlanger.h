#pragma once
// "VintageFlanger": a classic tape-style flanger. Both channels share an
// interleaved line; the feedback is one mono signal taken from both taps
// through a band-pass and clipped from below at the "Headroom" level (the
// one-sided overload of an analogue unit). A smoothed triangle sweeps the
// delay.
//
// Threads: setParameter and setData on the control thread; prepare and
// process on the audio thread.

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7FloatBuffer.h"
#include "K7Engine/K7Relaxed.h"

#include "common/EffectContract.h"

class VintageFlanger : public K7Effect
{
public:
    enum Parameter { Rate = 0, Depth, Feedback, Headroom, Mix, ParameterCount };

    VintageFlanger(qel::INode* parent, qvStreamInfo* streamInfo);
    ~VintageFlanger() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;
    /// 'K7zz' limits the feedback gain to 0.85.
    bool setData(int id, const void* data, int length) override;

    /// The LFO phase, 0 ... 1 (tests).
    double lfoPhase() const { return m_phase; }
    float feedbackGain() const { return m_gain.get(); }
    /// The delay now in use, in frames (tests).
    float delay() const { return m_delay; }

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    void apply(int index);
    void render(const float* inL, const float* inR, float* outL, float* outR, int frames);

    K7FloatBuffer m_line;
    int m_write = 0;
    double m_phase = 0.0;
    K7Relaxed<double> m_increment{0.0};
    float m_delay = 0.0f; // smoothed
    float m_smoothing = 0.0f;
    K7Relaxed<float> m_minimum{0.0f};
    K7Relaxed<float> m_range{0.0f};
    K7Relaxed<float> m_gain{0.0f};
    K7Relaxed<float> m_headroom{0.0f};
    float m_feedbackSignal = 0.0f;
    float m_bandLow = 0.0f;
    float m_band = 0.0f; // the band-pass coefficient
    float m_dc = 0.0f;
    K7RampFlag m_rampFlag;
    K7Ramp m_mix;
    K7Ramp m_inputGain;
};
