#pragma once
// "StereoWidth": three ways of widening or narrowing a stereo image.
// - Adjust: the side signal is split into three bands (280 Hz and 3.6 kHz),
//   each scaled by its own width; the right output comes through a short
//   delay.
// - Comb: a mono sum plus a delayed, band-weighted copy of it that lands
//   with opposite signs on the two sides (a comb that spreads a mono source).
// - Phase: each side through three first-order allpass sections whose
//   frequencies differ between left and right by a factor that grows with
//   Width.
// A mode change fades both outputs to about 1 % before the switch and back
// afterwards.
//
// Threads: setParameter and getParameterDescriptor on the control thread
// (they write only targets); prepare and process on the audio thread.

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7Relaxed.h"

#include "common/EffectContract.h"

#include <vector>

class StereoWidth : public K7Effect
{
public:
    enum Parameter { Mode = 0, Width, Low, Mid, High, Delay, LevelTrim, PanTrim, ParameterCount };
    enum WidthMode { Adjust = 0, Comb, Phase };
    /// Ramped values: band widths, comb gain, then the six allpass
    /// coefficients (left sections 1-3, right sections 1-3).
    enum Ramped { LowWidth = 0, MidWidth, HighWidth, CombGain, FirstAllpass, RampedCount = FirstAllpass + 6 };
    static constexpr int Sections = 3;

    StereoWidth(qel::INode* parent, qvStreamInfo* streamInfo);
    ~StereoWidth() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;
    /// Low, Mid and High show frequencies while the mode target is Phase.
    const ParameterDescriptor* getParameterDescriptor(int index) const override;

    /// Tests: the mode in use, the delay target in samples and an allpass
    /// coefficient target (channel 0 left, 1 right; section 0..2).
    WidthMode modeInUse() const { return WidthMode(m_mode); }
    float delayTarget() const { return m_delayTarget.get(); }
    float allpassTarget(int channel, int section) const
    {
        return m_ramp[FirstAllpass + channel * Sections + section].target.get();
    }

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    struct OutputGain
    {
        K7Relaxed<float> target{0.0f};
        float current = 0.0f;
    };

    void apply(int index);
    void applyBand(int index);
    /// Block start: mode switch, delay glide and ramp increments.
    void beginBlock(float gainStep[2]);
    float delayed(float position) const;
    void renderAdjust(const float* inL, const float* inR, float* outL, float* outR, int frames);
    void renderComb(const float* inL, const float* inR, float* outL, float* outR, int frames);
    void renderPhase(const float* inL, const float* inR, float* outL, float* outR, int frames);
    // Advances the delay position by one frame while it glides.
    void stepDelay()
    {
        if (m_delayGliding)
            m_delay += (m_delayTarget.get() - m_delay) * m_delayGlide;
    }
    void writeDelay(float v)
    {
        m_line[std::size_t(m_write)] = v;
        m_write = m_write + 1 < int(m_line.size()) ? m_write + 1 : 0;
    }

    K7Relaxed<int> m_modeTarget{Adjust};
    int m_mode = Adjust;
    K7Ramp m_ramp[RampedCount];
    OutputGain m_gain[2];
    float m_gainStep[2] = {};
    K7RampFlag m_ramping;
    // The allpass frequency scale of the right side: 9 w^2 + 1.
    K7Relaxed<float> m_scale{1.0f};

    K7Relaxed<float> m_delayTarget{0.0f};
    float m_delay = 0.0f;
    float m_delayGlide = 0.0f;
    bool m_delayGliding = false;
    std::vector<float> m_line;
    int m_write = 0;

    float m_c280 = 0.0f;
    float m_c3600 = 0.0f;
    float m_bandN = 0.0f;
    float m_bandO = 0.0f;
    // Allpass sections: previous input and output, left then right.
    float m_apIn[2][Sections] = {};
    float m_apOut[2][Sections] = {};
};
