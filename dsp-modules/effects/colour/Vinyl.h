#pragma once
// "Vinyl": a record's surface. A resonant filter's rectified band adds a
// drive colour to the input; generated surface noise (rumble, crackle,
// clicks and pops) follows the presence of input: it opens at once when
// sound arrives, holds after the sound stops, then fades with the release.
//
// The noise comes from the module's own 15-bit generator, seeded at
// prepare, so that a rendering repeats exactly.
//
// Threads: setParameter on the control thread; prepare, process and
// setData('K7zz') on the audio thread.

#include "K7Base/k7Random.h"
#include "K7Engine/K7Effect.h"
#include "K7Engine/K7Relaxed.h"

#include "common/EffectContract.h"

class Vinyl : public K7Effect
{
public:
    enum Parameter {
        Drive = 0,
        Freq,
        Reso,
        Saturation,
        Wide,
        Noise,
        Density,
        Tone,
        Pops,
        Hold,
        Release,
        ParameterCount
    };
    /// The gate level under which the surface is silent.
    static constexpr float GateFloor = 0.0001f;

    Vinyl(qel::INode* parent, qvStreamInfo* streamInfo);
    ~Vinyl() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;
    /// 'K7zz': the hold limited to a second and a long release shortened.
    bool setData(int id, const void* data, int length) override;

    float gateLevel() const { return m_gate; }
    int holdLength() const { return m_holdLength; }

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    void apply(int index);

    K7Rand15 m_random;
    K7Relaxed<float> m_driveDamping{1.0f}, m_drive{0.0f}, m_driveCoefficient{0.0f}, m_shape{1.0f};
    K7Relaxed<float> m_rightSign{1.0f};
    K7Relaxed<float> m_noiseLevel{0.0f};
    K7Relaxed<float> m_popSpacing{1.0f}, m_crackleChance{0.0f};
    K7Relaxed<float> m_toneCoefficient{0.0f}, m_toneDamping{0.0f}, m_toneSpread{0.0f};
    K7Relaxed<int> m_holdLength{0};
    K7Relaxed<float> m_release{1.0f};
    K7Relaxed<bool> m_changed{false};

    float m_band[2] = {}, m_low[2] = {}; // drive filter
    float m_gate = 0.0f;
    int m_holdCounter = 0;
    float m_crackle = 0.0f;
    float m_click = 0.0f;
    int m_clickCountdown = 0;
    int m_followUp = -1;
    float m_polarity = 0.0f;
    float m_rumbleBand = 0.0f, m_rumbleLow = 0.0f;
    int m_popCountdown = 0;
    float m_popLeft = 1e-8f, m_popRight = 1e-8f;
    float m_toneFilter = 0.0f;
    float m_toneBand[2] = {}, m_toneLow[2] = {};
    float m_rumbleRate = 0.0f, m_clickDecay = 0.0f;
};
