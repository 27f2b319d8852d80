#pragma once
// "Distortion": a waveshaping distortion. The input (mono sum, or each side
// with Stereo on) is pre-filtered into a shaped tilt, driven into a clip
// stage with a smoothed corner, optionally bent further by a polynomial
// (Soft, Wrap), freed of DC, high-cut and mixed with the dry signal. A gain
// rider keeps steep waveforms from being driven as hard as smooth ones.
//
// Threads: setParameter on the control thread; prepare and process on the
// audio thread.

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7Relaxed.h"
#include "K7Dsp/ClipStage.h"

#include "common/EffectContract.h"

class Distortion : public K7Effect
{
public:
    enum Parameter { Mode = 0, PreShape, Drive, Headroom, Bias, HighCut, Output, Stereo, Mix, ParameterCount };

    Distortion(qel::INode* parent, qvStreamInfo* streamInfo);
    ~Distortion() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;

    /// Targets, for tests.
    float preGainTarget() const { return m_ramps[PreGain].target; }
    float postGainTarget() const { return m_ramps[PostGain].target; }
    float highCutTarget() const { return m_ramps[HighCutCoefficient].target; }

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    enum Ramp { MixLevel = 0, Shape, BiasLevel, PreGain, ModeAmount, PostGain, HighCutCoefficient, RampCount };
    struct Channel
    {
        float s1 = 0.0f, s2 = 0.0f; // pre-filter
        float rider = 0.0f, previousShaped = 0.0f;
        ClipStage clip;
        float dc = 0.0f;
        float out = 0.0f;
    };

    void apply(int index);
    void applyGains();
    float shapeOne(Channel& c, float source, const float* v, bool modeActive) const;

    K7Ramp m_ramps[RampCount];
    K7RampFlag m_rampFlag;
    K7Relaxed<bool> m_stereo{false};
    bool m_reseed = true;
    Channel m_channels[2];
    float m_preFilter = 0.0f;
    float m_riderRate = 0.0f;
    float m_slopeWeight = 0.0f;
    float m_dcRate = 0.0f;
};
