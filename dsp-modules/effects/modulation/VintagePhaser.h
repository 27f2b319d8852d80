#pragma once
// "VintagePhaser": four classic allpass phasers in one module, chosen by
// Model: "Vibe" (stages 2 and 4 far below the sweep, a lopsided swirl),
// "Stone" (four identical stages), "Ninety" (stages 2 and 4 at 39 % of the
// sweep) and "Tron" (six stages with a high-passed feedback). Each model
// has its own sweep range. The right channel's LFO runs either at a phase
// offset or at its own rate.
//
// The sweep's exponentials are worked out every 64 samples and the allpass
// coefficients glide linearly in between. The LFO stands still over silent
// blocks.
//
// Threads: setParameter and getParameterDescriptor on the control thread;
// prepare and process on the audio thread.

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7Relaxed.h"

#include "common/EffectContract.h"

class VintagePhaser : public K7Effect
{
public:
    enum Parameter { Rate = 0, Depth, Feedback, Offset, OffsetType, Model, Mix, ParameterCount };
    enum PhaserModel { Vibe = 0, Stone, Ninety, Tron };
    static constexpr int UpdateInterval = 64;
    static constexpr int MaxStages = 6;

    VintagePhaser(qel::INode* parent, qvStreamInfo* streamInfo);
    ~VintagePhaser() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;
    /// Offset shows a rate share while Offset Type is "Rate".
    const ParameterDescriptor* getParameterDescriptor(int index) const override;

    /// The two coefficients of a channel now in use (tests).
    float coefficientV(int channel) const { return m_v[channel]; }
    float coefficientW(int channel) const { return m_w[channel]; }
    double lfoPhase(int channel) const { return channel ? m_rightPhase : m_phase; }

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    void apply(int index);
    float feedbackGoal(int model) const;
    void update();
    void aim(int channel, double phase);
    template <bool tron>
    void render(const float* inL, const float* inR, float* outL, float* outR, int frames);

    int m_countdown = 1;
    double m_phase = 0.0;
    double m_rightPhase = 0.0;
    K7Relaxed<double> m_increment{0.0};
    K7Relaxed<double> m_rightIncrement{0.0};
    K7Relaxed<bool> m_rateOffset{false};
    K7Relaxed<float> m_offsetTarget{0.0f};
    float m_offset = 0.0f;
    K7Relaxed<int> m_model{Stone};
    // The sweep: A = e^(E0 - K s), with Kc the shape's bend for "Tron".
    K7Relaxed<float> m_sweepBase{0.0f};
    K7Relaxed<float> m_sweepRange{0.0f};
    K7Relaxed<float> m_tronBend{0.0f};
    float m_v[2] = {0.0f, 0.0f};
    float m_w[2] = {0.0f, 0.0f};
    float m_dv[2] = {0.0f, 0.0f};
    float m_dw[2] = {0.0f, 0.0f};
    float m_stages[2][MaxStages] = {};
    float m_feedbackSignal[2] = {0.0f, 0.0f};
    float m_feedbackLow[2] = {0.0f, 0.0f};
    float m_lowCoefficient = 0.0f;
    // The four-stage models' feedback glides toward a model-dependent share
    // of the setting; "Tron" has a feedback of its own.
    K7Relaxed<float> m_feedbackTarget{0.0f};
    float m_feedbackNow = 0.0f;
    float m_feedbackStep = 0.0f;
    K7Ramp m_tronFeedback;
    K7Ramp m_wet;
    K7Ramp m_dry;
};
