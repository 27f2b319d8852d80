#pragma once
// "RotarySpeaker": an algorithmic model of a rotating-horn organ speaker.
// The mono input is overdriven and split by a crossover into a drum (low)
// and a horn (high) signal. The horn signal is coloured by one of two horn
// models (A: a resonant filter; B: an all-pole lattice fitted to a measured
// horn), written into a delay line and read by two heads whose delay
// follows the horn's angle (the Doppler shift), while the horn's
// directivity and the drum's rotation move the levels. Both rotors speed up
// and slow down toward their slow, fast or stopped speeds with the inertia
// of real rotors, and a stopped rotor settles at its resting angle.
//
// Angles, directivity, head speeds and gain targets are worked out every 16
// samples; the per-sample path is filters, one delay write and two reads.
//
// Threads: setParameter on the control thread; prepare and process on the
// audio thread.

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7FloatBuffer.h"
#include "K7Engine/K7Relaxed.h"

#include "K7Dsp/LatticeFilter.h"
#include "common/EffectContract.h"
#include "modulation/ModDelayHead.h"

class RotarySpeaker : public K7Effect
{
public:
    enum Parameter {
        Speed = 0,
        Slow,
        Fast,
        Xover,
        Balance,
        Drive,
        Width,
        Mix,
        Model,
        Chorus,
        FlaDepth,
        ChoDepth,
        ParameterCount
    };
    /// The first nine values can be automated; the last three are settings.
    static constexpr int AutomatableCount = 9;
    /// The "Speed" steps.
    enum RotorSpeed { SlowSpeed = 0, Stopped, FastSpeed };
    static constexpr int UpdateInterval = 16;
    /// One horn rotation in angle units (the directivity table's steps).
    static constexpr float HornTurn = 16.0f;
    /// Where a stopped horn and drum come to rest.
    static constexpr float HornRest = 2.2f;
    static constexpr float DrumRest = 0.33f;

    RotarySpeaker(qel::INode* parent, qvStreamInfo* streamInfo);
    ~RotarySpeaker() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;

    /// Rotor speeds in turns per second and angles in turns (0 ... 1), for
    /// tests and displays.
    double hornTurnsPerSecond() const;
    double drumTurnsPerSecond() const;
    double hornTargetTurnsPerSecond() const;
    double drumTargetTurnsPerSecond() const;
    float hornAngle() const { return m_hornAngle / HornTurn; }
    float drumAngle() const { return m_drumAngle; }

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    void apply(int index);
    void applySpeeds();
    void update();
    void render(const float* inL, const float* inR, float* outL, float* outR, int frames);

    // Rotors: the horn's angle runs 0 ... 16, the drum's 0 ... 1; speeds are
    // angle steps per update.
    float m_hornAngle = 0.0f;
    float m_hornSpeed = 0.0f;
    K7Relaxed<float> m_hornTarget{0.0f};
    float m_hornAcceleration = 0.0f;
    float m_drumAngle = 0.0f;
    float m_drumSpeed = 0.0f;
    K7Relaxed<float> m_drumTarget{0.0f};
    float m_drumAcceleration = 0.0f;
    int m_countdown = 1;
    int m_jumps = 0; // blocks in which the speeds still jump to their targets

    // The horn's delay line and its two heads.
    K7FloatBuffer m_line;
    int m_lineLength = 0;
    int m_write = 0;
    ModDelayHead m_heads[2];
    float m_baseDelay = 0.0f;
    K7Relaxed<float> m_chorusDepth{0.0f};

    float m_hornGain[2] = {0.0f, 0.0f};
    float m_hornGainStep[2] = {0.0f, 0.0f};
    float m_drumGain[2] = {0.0f, 0.0f};
    float m_drumGainTarget[2] = {0.0f, 0.0f};
    float m_balance = 0.0f; // smoothed at the updates
    K7Relaxed<float> m_balanceTarget{0.0f};
    float m_chorusMix = 0.0f;
    float m_flangerMix = 0.0f;

    // Filters.
    K7Relaxed<float> m_crossover{0.0f};
    float m_band = 0.0f;
    float m_low = 0.0f;
    float m_modelA[3] = {0.0f, 0.0f, 0.0f}; // the model-A input filter
    float m_modelACoefficient = 0.0f;
    float m_modelALow = 0.0f;
    float m_hornBand = 0.0f;
    float m_hornLow = 0.0f;
    float m_hornPrevious = 0.0f; // model B's smoothing state
    K7Relaxed<float> m_damping{0.0f};
    K7Relaxed<bool> m_modelB{false};
    LatticeFilter m_lattice;
    K7Relaxed<float> m_driveFilter{0.0f};
    float m_driveState = 0.0f;
    K7Relaxed<float> m_widthFactor{0.0f};

    K7RampFlag m_rampFlag;
    K7Ramp m_mix;
    K7Ramp m_drive;
    K7Ramp m_driveMix;
};
