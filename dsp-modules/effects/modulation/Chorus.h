#pragma once
// "Chorus": one mono delay line fed with the sum of both inputs, read by two
// taps whose delays one LFO sweeps at two phases (left and right), with
// feedback and a bright emphasis on each tap.
//
// Each tap reads twice, half a sample apart, and sums the two: a gentle
// low-pass that hides the interpolation's movement. Depth and pre-delay
// glide slowly (a fast change of a delay time is heard as a pitch bend);
// the wet level and the feedback fade in after prepare.
//
// Silence: the module keeps rendering through silent input while a ramp is
// still moving, and after a silent block whose output still rang it starts
// the tail again.
//
// Threads: setParameter and getData on the control thread; prepare and
// process on the audio thread.

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7FloatBuffer.h"
#include "K7Engine/K7Relaxed.h"

#include "common/EffectContract.h"
#include "modulation/ModulationCommon.h"

class Chorus : public K7Effect
{
public:
    enum Parameter { Rate = 0, Depth, PreDelay, Feedback, LfoWave, LfoPhase, Mix, ParameterCount };

    Chorus(qel::INode* parent, qvStreamInfo* streamInfo);
    ~Chorus() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;
    /// 'lfo ': 4 bytes, the float 1.0 while the left tap's LFO is in the
    /// second half of its cycle, else 0.0 (an LFO light).
    const void* getData(int id, int& length) override;

    /// The LFO phase, 0 ... 2 (tests).
    double lfoPhase() const { return m_phase; }

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    void apply(int index);
    void render(const float* inL, const float* inR, float* outL, float* outR, int frames);

    K7FloatBuffer m_line;
    int m_write = 0;
    double m_phase = 0.0;
    K7Relaxed<double> m_increment{0.0};
    K7Relaxed<bool> m_sine{false};
    K7RampFlag m_rampFlag;
    K7Ramp m_dry;
    K7Ramp m_wet;
    K7Ramp m_feedback;
    K7Ramp m_offset;
    ModDelayGlide m_depth;
    ModDelayGlide m_preDelay;
    float m_emphasis[2] = {0.0f, 0.0f};
    // Written by process, read by getData.
    K7Relaxed<float> m_tapPhase{0.0f};
    float m_light = 0.0f;
};
