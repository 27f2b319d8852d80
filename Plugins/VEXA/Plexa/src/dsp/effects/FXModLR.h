#pragma once
// Code 110, "Modulate L/R": the left input channel controls the right one.
// The left is the modulator, the right the carrier, in four modes: ring
// modulation, envelope modulation, envelope ducking and an eight-band
// octave vocoder. Both outputs get the same wet signal plus a dry part
// chosen by "Thru" (the left, each its own, or the right input).
//
// The vocoder runs its octave levels at falling rates (level j once every
// 2^j frames, so its fixed coefficients act an octave lower than level
// j - 1's): a frame costs less than two levels.

#include "PlexaFX.h"

class FX_Mod_L_R : public FX
{
public:
    FX_Mod_L_R();
    void paramText(int index, char* out, size_t size) const override;

    enum class Mode { Ring, EnvelopeModulation, EnvelopeDucking, Vocoder };
    /// The vocoder's state: 8 levels of 12 floats from float 12 j (and the
    /// floats their neighbours read).
    static constexpr int VocoderFloats = 120;
    const float* vocoderMemory() const { return m_memory; }

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;

private:
    enum class Thru { Left, Stereo, Right };

    float vocoder(float left, float right);
    void runLevel(int level);

    Mode m_mode = Mode::EnvelopeModulation;
    Mode m_lastMode = Mode::EnvelopeModulation;
    Thru m_thru = Thru::Stereo;
    float m_drive = 1.0f;
    float m_ringK = 0.0f;
    float m_attack = 0.0f;
    float m_vocoderK = 0.0f;
    float m_follower = 0.0f;
    float m_t = 0.0f; // the vocoder's band coefficients
    float m_o = 0.0f;
    float m_synthesis = 0.0f;
    int m_countdown = 0;
    float m_memory[VocoderFloats] = {};
};
