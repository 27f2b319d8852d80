#pragma once
// "Phaser": 2, 4, 6 or 8 first-order allpass stages per channel with
// feedback, their corner swept by an LFO around a centre frequency. The LFO
// morphs from triangle toward a rounder shape, runs the right channel at a
// phase offset, and with Sync on takes a note value as its rate and locks
// to the song position. "Low Cut" keeps the bass out of the feedback.
//
// The two exponentials of the sweep are worked out once per update interval
// (16 samples at 44.1 kHz, about 0.36 ms) and the allpass coefficients glide
// linearly in between. Over silent blocks the LFO keeps time.
//
// Threads: setParameter and getParameterDescriptor on the control thread;
// prepare, process and streamInfoChanged on the audio thread.

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7Relaxed.h"

#include "common/EffectContract.h"

class Phaser : public K7Effect
{
public:
    enum Parameter { Sync = 0, Rate, Depth, Feedback, LowCut, Centre, Poles, LfoWave, Offset, Mix, ParameterCount };
    /// The "Poles" steps.
    enum PoleMode { TwoPoles = 0, FourPoles, SixPoles, EightPoles };
    static constexpr int MaxStages = 8;

    Phaser(qel::INode* parent, qvStreamInfo* streamInfo);
    ~Phaser() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;
    /// Re-derives the LFO rate (the tempo may have changed).
    void streamInfoChanged(int flags, double value) override;
    /// Rate shows a note value while this instance's Sync is on.
    const ParameterDescriptor* getParameterDescriptor(int index) const override;

    /// The LFO phase, -1 ... 1 (tests).
    double lfoPhase() const { return m_phase; }
    int updateInterval() const { return m_interval; }
    /// The allpass coefficient now in use on a channel (tests).
    float coefficient(int channel) const { return m_coefficient[channel]; }

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    struct Stage
    {
        float x = 0.0f; // previous input
        float y = 0.0f; // previous output
    };

    void apply(int index);
    void applySweep();
    void update(double increment);
    float sweepShape(double phase) const;
    template <int poles>
    void render(const float* inL, const float* inR, float* outL, float* outR, int frames, double increment);
    void clearStages(int from);

    int m_interval = 16;
    int m_countdown = 1;
    double m_phase = 0.0;
    K7Relaxed<double> m_increment{0.0};
    K7Relaxed<bool> m_sync{false};
    K7Relaxed<double> m_twiceCycles{0.0};
    K7Relaxed<double> m_syncOffset{0.0};
    // The sweep: coefficient 1 - e^(E + D s) for the LFO shape s.
    K7Relaxed<float> m_sweepBase{0.0f};
    K7Relaxed<float> m_sweepDepth{0.0f};
    float m_coefficient[2] = {0.0f, 0.0f};
    float m_coefficientStep[2] = {0.0f, 0.0f};
    // The right channel's phase offset glides toward its setting at a pace
    // tied to the LFO rate.
    K7Relaxed<float> m_offsetTarget{0.0f};
    float m_offset = 0.0f;
    K7Relaxed<float> m_morph{0.0f};
    K7Relaxed<int> m_poles{SixPoles};
    Stage m_stages[2][MaxStages];
    float m_feedbackSignal[2] = {0.0f, 0.0f};
    float m_lowState[2] = {0.0f, 0.0f};
    K7Relaxed<float> m_lowCut{0.0f};
    K7Ramp m_crossfade;
    K7Ramp m_wet;
    K7Ramp m_dry;
    K7Ramp m_feedback;
};
