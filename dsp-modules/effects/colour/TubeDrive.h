#pragma once
// "TubeDrive": a two-channel valve-stage saturator. Each side is
// pre-emphasised (its highs pushed against a low-pass that Saturation
// tunes), driven into a cubic-quintic soft clip biased off centre (the
// valve's even harmonics), freed of DC and softened by a low-pass that
// follows the same frequency.
//
// Threads: setParameter on the control thread; prepare and process on the
// audio thread.

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7Relaxed.h"

#include "common/EffectContract.h"

class TubeDrive : public K7Effect
{
public:
    enum Parameter { Drive = 0, Headroom, Saturation, Output, ParameterCount };
    /// The stage's output for a zero input, where the DC trackers rest.
    static constexpr float RestLevel = -0.21891f;

    TubeDrive(qel::INode* parent, qvStreamInfo* streamInfo);
    ~TubeDrive() override;

    bool prepare(qvStreamInfo* info) override;
    /// Stores only a value that differs from the stored one; maps always.
    void setParameter(int index, float value) override;

    /// The soft clip of one stage input (after emphasis and gain), for
    /// tests: limited to +-2, then C + (0.002914 C^2 - 0.1025) C^3.
    static float saturate(float c);
    float preGainTarget() const { return m_ramps[PreGain].target; }
    float postGainTarget() const { return m_ramps[PostGain].target; }

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    enum Ramp { PreGain = 0, PostGain, Emphasis, OutputFilter, RampCount };
    struct Channel
    {
        float emphasis = 0.0f;
        float dc = RestLevel;
        float lowPass = 0.0f;
    };

    void apply(int index);
    void applyDrive();

    K7Ramp m_ramps[RampCount];
    K7Relaxed<float> m_headroom{0.0f};
    Channel m_channels[2];
    float m_dcRate = 0.0f;
};
