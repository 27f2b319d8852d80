#pragma once
// "FuzzWah": a fuzz (pre-emphasis, level normalisation, a clip stage with a
// smoothed corner, a tone filter and a cubic soft clip) and a wah (a
// low-pass, band-pass or high-pass state-variable filter swept by a pedal
// value, a song-locked LFO or an envelope of the input), in either order,
// each with its own mix, plus an overall mix and output level.
//
// Threads: setParameter, setData and getParameterDescriptor on the control
// thread; prepare, process and streamInfoChanged on the audio thread.

#include "K7Dsp/ClipStage.h"
#include "K7Engine/K7Effect.h"
#include "K7Engine/K7Relaxed.h"

#include "common/EffectContract.h"

class FuzzWah : public K7Effect
{
public:
    enum Parameter {
        Mix = 0,
        Order,
        Fuzz,
        FuzzMix,
        Drive,
        Tone,
        Output,
        Wah,
        WahMix,
        Pedal,
        MinFreq,
        MaxFreq,
        MinReso,
        MaxReso,
        FilterMode,
        ModMode,
        ModRate,
        ModDepth,
        ParameterCount
    };
    enum WahMode { Lowpass = 0, Bandpass, Highpass };

    FuzzWah(qel::INode* parent, qvStreamInfo* streamInfo);
    ~FuzzWah() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;
    /// Re-derives the LFO's increment (the tempo may have changed).
    void streamInfoChanged(int flags, double value) override;
    /// 'TRCC': the modulation follows the envelope.
    bool setData(int id, const void* data, int length) override;
    /// Rate shows a note value in LFO mode and a percentage in Env mode.
    const ParameterDescriptor* getParameterDescriptor(int index) const override;

    /// The wah's frequency coefficient (after both smoothing stages).
    float wahCoefficient() const { return m_fc2; }

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    enum Ramp { OverallMix = 0, OutputGain, DriveGain, FuzzLevel, ToneCoefficient, WahLevel, RampCount };

    void apply(int index);
    void applyRate();
    void restWah();
    void restFuzz();
    /// One step of the sweep from the detector's peak and the current
    /// compensation: sets m_fc2, m_damping, m_difference and
    /// m_compensationStep, and starts the peak again.
    void wahTick(float peak, float compensation);

    K7Ramp m_ramps[RampCount];
    K7Relaxed<bool> m_fuzzOn{false}, m_wahOn{true}, m_fuzzFirst{true}, m_envMode{false};
    K7Relaxed<int> m_mode{Bandpass};
    K7Relaxed<float> m_pedal{0.5f};
    K7Relaxed<float> m_clipBias{-0.125f};
    K7Relaxed<float> m_minCoefficient{0.0f}, m_logRatio{0.0f};
    K7Relaxed<float> m_minDamping{0.0f}, m_maxDamping{0.0f};
    K7Relaxed<float> m_gainTerm{0.178f}, m_dcRate{0.0f};
    K7Relaxed<float> m_oneMinusRate{0.0f}, m_decay{0.0f}, m_smoothing{0.0f};
    K7Relaxed<double> m_lfoIncrement{0.0}, m_beatsPerCycle{1.0};
    K7Relaxed<float> m_depth{0.0f};

    bool m_fuzzActive = false, m_wahActive = false;
    // Fuzz.
    float m_emphasis = 0.0f, m_level = 0.0f, m_band = 0.0f, m_low = 0.0f, m_post = 0.0f;
    ClipStage m_clip;
    // Wah.
    float m_wahBand[2] = {}, m_wahLow[2] = {}, m_wahPrevious[2] = {}, m_wahDc[2] = {};
    float m_fc1 = 0.0f, m_fc2 = 0.0f, m_damping = 0.0f;
    float m_compensation = 0.0f, m_compensationStep = 0.0f, m_difference = 0.0f;
    double m_phase = 0.0;
    float m_peak = 0.0f, m_envelope = 0.0f, m_envelope2 = 0.0f;
    int m_tick = 0;
    float m_h1 = 0.0f, m_h2 = 0.0f;
    float m_emphasisRate = 0.0f, m_followRate = 0.0f, m_detectorRate = 0.0f;
};
