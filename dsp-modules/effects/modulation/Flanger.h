#pragma once
// "Flanger": a tempo-syncable stereo flanger. Both channels share one
// interleaved delay line (left samples at even, right at odd indices); the
// wet outputs come back through a soft saturation and a "Low Cut" high-pass
// as feedback. The LFO morphs from triangle toward a rounder shape, runs
// the right channel at a phase offset, and with Sync on takes a note value
// as its rate and locks to the song position. "Trigger" restarts the sweep
// at a fixed half mix; after release the mix glides back over two beats.
//
// Threads: setParameter, setData and getParameterDescriptor on the control
// thread; prepare, process and streamInfoChanged on the audio thread. The
// trigger envelope's mix changes are written by the audio thread into the
// same ramp targets the control thread writes.

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7FloatBuffer.h"
#include "K7Engine/K7Relaxed.h"

#include "common/EffectContract.h"
#include "modulation/ModulationCommon.h"

class Flanger : public K7Effect
{
public:
    enum Parameter {
        Trigger = 0,
        Sync,
        Rate,
        Depth,
        PreDelay,
        Feedback,
        Invert,
        LowCut,
        LfoWave,
        LfoPhase,
        Mix,
        ParameterCount
    };

    Flanger(qel::INode* parent, qvStreamInfo* streamInfo);
    ~Flanger() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;
    /// With Sync on, re-derives the LFO rate from the tempo.
    void streamInfoChanged(int flags, double value) override;
    /// Rate shows a note value while this instance's Sync is on.
    const ParameterDescriptor* getParameterDescriptor(int index) const override;
    /// 'K7zz' limits the feedback to -3 ... +3 (a ringing but bounded loop).
    bool setData(int id, const void* data, int length) override;

    /// The LFO phase, -1 ... 1 (tests).
    double lfoPhase() const { return m_phase; }
    float feedbackTarget() const { return m_feedback.target.get(); }

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    void apply(int index);
    /// Dry and wet targets for the mix m.
    void updateMix(float m);
    void render(const float* inL, const float* inR, float* outL, float* outR, int frames, double increment);
    double beatsPerSample() const;

    K7FloatBuffer m_line;
    int m_write = 0;
    double m_phase = 0.0;
    K7Relaxed<double> m_increment{0.0};
    K7Relaxed<double> m_twiceCycles{0.0};
    K7Relaxed<bool> m_sync{false};
    K7Relaxed<bool> m_triggerHeld{false};
    bool m_retriggered = false;
    float m_triggerEnvelope = 0.0f;
    K7RampFlag m_rampFlag;
    K7Ramp m_dry;
    K7Ramp m_wet;
    K7Ramp m_feedback;
    K7Ramp m_morph;
    K7Ramp m_offset;
    ModDelayGlide m_depth;
    ModDelayGlide m_preDelay;
    K7Relaxed<float> m_lowCut{0.0f};
    float m_lowState[2] = {0.0f, 0.0f};
    float m_wetState[2] = {0.0f, 0.0f}; // the previous wet outputs
};
