#pragma once
// "VintageChorus": the sound of a bucket-brigade chorus. A short delay line
// is fed through a fourth-order low-pass (the darkened, band-limited sound
// of such units) and read with a cubic interpolator at a delay that a
// smoothed, slightly rounded triangle LFO sweeps; the tap's level follows
// the LFO a little. One Mix/Width control goes from a mono mix to a wide
// stereo image; with feedback a fixed 5 ms tap joins the left side.
//
// Threads: setParameter and getData on the control thread; prepare and
// process on the audio thread.

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7FloatBuffer.h"
#include "K7Engine/K7Relaxed.h"

#include "common/EffectContract.h"
#include "modulation/ModulationCommon.h"

class VintageChorus : public K7Effect
{
public:
    enum Parameter { Rate = 0, Depth, Mix, Feedback, ParameterCount };
    /// Rate, Depth and Mix can be automated; Feedback is a setting.
    static constexpr int AutomatableCount = 3;

    VintageChorus(qel::INode* parent, qvStreamInfo* streamInfo);
    ~VintageChorus() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;
    /// 'lfo ': 4 bytes, the float 1.0 while the LFO is in the second half of
    /// its cycle, else 0.0.
    const void* getData(int id, int& length) override;

    /// The LFO phase, 0 ... 2 (tests).
    double lfoPhase() const { return m_phase; }

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    enum Gain { LeftDry = 0, RightDry, LeftWet, RightWet, FixedTap, GainCount };

    void apply(int index);
    void render(const float* inL, const float* inR, float* outL, float* outR, int frames);

    K7FloatBuffer m_line;
    int m_write = 0;
    int m_fixedTap = 0;
    float m_centre = 0.0f;
    double m_phase = 0.0;
    K7Relaxed<double> m_increment{0.0};
    K7Relaxed<double> m_lfoPhaseSeen{0.0};
    float m_smoothed = 0.0f;
    float m_smoothing = 0.0f;
    float m_k = 0.0f; // the low-pass coefficient
    float m_lowPass[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    K7RampFlag m_rampFlag;
    K7Ramp m_gains[GainCount];
    K7Ramp m_feedback;
    ModDelayGlide m_depth;
    float m_light = 0.0f;
};
