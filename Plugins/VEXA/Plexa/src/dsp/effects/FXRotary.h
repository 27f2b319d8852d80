#pragma once
// The rotating loudspeaker cabinets: a horn for the treble and a drum for
// the bass turn at one of three speeds, accelerate and brake towards a new
// one, and move the sound through Doppler shift, level and a left/right
// spread. Rotary and Rotary Speaker 2 share that idea and differ in every
// detail. The rotors advance once per control step (32 and 16 frames); per
// frame only filters, line reads and ramps run. Both write the horn's
// position into the engine's shared values at every block, and once their
// short tail (10 ms) is over on silent input the horn keeps turning while
// the audio passes untouched, so that position stays live.

#include "FXModulation.h"

/// What the two cabinets share: the shared-values slot of the horn, the
/// jump to the target speeds, the rotor speed steps.
class FXRotor : public FX
{
public:
    void setSharedValues(float* block) override;
    float hornPhase() const { return m_hornPhase; }
    float hornSpeed() const { return m_hornSpeed; }
    float drumPhase() const { return m_drumPhase; }

protected:
    FXRotor() : FX(TailPattern::Clearing) {}
    void parameterChanged(int index) override;
    /// Writes `position` as the horn's into the shared values.
    void publish(float position) const
    {
        if (m_block)
            m_block[1] = position;
    }
    /// Moves `speed` one `step` towards `target`: with a step larger than the
    /// gap the speed alternates around the target.
    static void accelerate(float& speed, float target, float step)
    {
        speed += speed < target ? step : -step;
    }
    /// The first blocks after creation or a write of parameter 1 take the
    /// target speeds at once; true when this block does.
    bool jump();
    /// The idle horn: eased towards its target speed by `count` frames'
    /// worth (at most a tenth), turned on by `count` / `stepFrames` steps.
    void turnIdle(int count, int stepFrames);

    float m_hornPhase = 0.0f;
    float m_hornSpeed = 0.0f;
    float m_hornTarget = 0.0f;
    float m_drumPhase = 0.0f;
    float m_drumSpeed = 0.0f;
    float m_drumTarget = 0.0f;

private:
    float* m_block = nullptr;
    int m_jumps = 2;
};

/// Code 55, "Rotary Speaker" (title "Rotary").
class FX_Rotary : public FXRotor
{
public:
    FX_Rotary();
    void paramText(int index, char* out, size_t size) const override;

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void idle(int count) override;
    void parameterChanged(int index) override;

private:
    void controlStep();
    void updateSpeeds();

    plexafx::ModLine m_line;
    plexafx::UpdateClock m_clock{32};
    int m_read = 0;
    float m_readFraction = 0.0f;
    float m_coefficient[2] = {};
    float m_increment[2] = {};
    float m_allpass[2][5] = {};
    float m_crossBand = 0.0f, m_crossLow = 0.0f;
    float m_toneBand = 0.0f, m_toneLow = 0.0f;
    float m_drumGain[2] = {};
    float m_crossK = 0.0f;
    float m_toneK = 0.0f;
    float m_hornAccel = 0.0f;
    float m_drumAccel = 0.0f;
    float m_doppler = 0.0f;
    float m_u = 0.0f, m_v = 0.0f;
    float m_wet = 0.0f, m_dry = 1.0f;
};

/// Code 56, "Rotary Speaker 2".
class FX_Rotary2 : public FXRotor
{
public:
    FX_Rotary2();
    void paramText(int index, char* out, size_t size) const override;
    float dryGain() const { return m_dry; }

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void idle(int count) override;
    void parameterChanged(int index) override;

private:
    void controlStep(float hornLevel, float drumLevel);
    void updateSpeeds();
    /// The Freq Mod depth the Doppler heads for (samples): less when the
    /// rotors do not run fast.
    float dopplerTarget() const;

    plexafx::ModLine m_line;
    plexafx::GlideTap m_tap[2];
    plexafx::UpdateClock m_clock{16};
    float m_hornAccel = 0.0f;
    float m_drumAccel = 0.0f;
    float m_baseDelay = 0.0f;
    float m_doppler = 0.0f;
    float m_hornGain[2] = {};
    float m_hornIncrement[2] = {};
    float m_drumGain[2] = {};
    float m_dry = 1.0f;
    float m_residue = 0.0f;
    float m_bandA = 0.0f, m_lowA = 0.0f;
    float m_bandB = 0.0f, m_lowB = 0.0f;
    float m_bandC = 0.0f, m_lowC = 0.0f;
    float m_pole = 0.0f;
    float m_kA = 0.0f;
    float m_kPole = 0.0f;
    float m_kCross = 0.0f;
    float m_kDrive = 0.0f;
};
