#pragma once
// Four tone-shaping effects made of one-pole and state-variable filters:
// the Shelf EQ (bass and treble shelves), the Hi/Lo Filter (a one-pole low
// cut and high cut), the Parametric EQ (two peaking bands) and the Enhancer
// (an emphasised high band and a low band of the mono sum). Both channels
// run their own states with the same coefficients. Each runs half a second
// after its input fell silent, and clears the silent flag meanwhile.

#include "PlexaFX.h"

/// What the four share: "Output" in dB as their first parameter, the half-
/// second tail.
class FXEqualizer : public FX
{
protected:
    FXEqualizer();
    /// Sets the tail for `rate`.
    bool prepare(float rate) override;
};

/// Code 80, "Shelf EQ".
class FX_ShelfEQ : public FXEqualizer
{
public:
    FX_ShelfEQ();
    /// "Bass" and "Treble" show what each shelf does at 50 Hz and at
    /// 10 kHz (the treble shelf levels off there).
    void paramText(int index, char* out, size_t size) const override;
    double bassDb() const;
    double trebleDb() const;

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;

private:
    /// The treble shelf's coefficients for trebleDb() at the rate.
    void setTrebleShelf();

    float m_output = 1.0f;
    float m_bassK = 0.0f;
    float m_bassGain = 0.0f;
    /// What the Treble value stands for (its gain, trebleDb).
    float m_trebleK = 0.0f;
    float m_trebleGain = 0.0f;
    /// b0, b1, b2, a1, a2 of the treble shelf; each channel's two states.
    float m_trebleShelf[5] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    float m_bass[2] = {};
    float m_treble[2][2] = {};
};

/// Code 82, "Hi/Lo Filter".
class FX_HiLoFilter : public FXEqualizer
{
public:
    FX_HiLoFilter();
    void paramText(int index, char* out, size_t size) const override;
    /// The -3 dB frequencies of the low cut and the high cut at the current
    /// values and rate; the high cut's is 0 when it damps less than 3 dB
    /// below half the rate.
    double lowCutHz() const;
    double highCutHz() const;

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;

private:
    float m_output = 1.0f;
    float m_lowK = 0.0f;
    float m_highK = 0.0f;
    float m_low[2] = {};
    float m_high[2] = {};
};

/// Code 81, "Parametric EQ": two peaking bands. Only the bands whose gain
/// differs from 0 dB run; with none, and the output at 0 dB, the audio
/// passes untouched.
class FX_ParaEQ : public FXEqualizer
{
public:
    FX_ParaEQ();
    void paramText(int index, char* out, size_t size) const override;
    /// The bands that run (0, 1 or 2), as the last block found them.
    int activeBands() const { return m_active; }

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;

private:
    struct Band
    {
        float target = 0.0f;
        float gain = 0.0f;
        float damping = 0.0f;
        float k = 0.0f;
    };
    struct Stage
    {
        float band = 0.0f;
        float low = 0.0f;
        float previous = 0.0f;
    };

    /// The band of values first..first + 2 (gain, frequency, width).
    Band design(int first) const;
    void recompute();
    void clearStages();

    float m_output = 1.0f;
    unsigned m_changes = 0;
    unsigned m_applied = ~0u;
    int m_active = 0;
    Band m_band[2];
    Stage m_stage[2][2]; // [channel][band]
};

/// Code 85, "Enhancer".
class FX_Enhancer : public FXEqualizer
{
public:
    FX_Enhancer();
    void paramText(int index, char* out, size_t size) const override;

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;

private:
    struct Channel
    {
        float band = 0.0f;
        float low = 0.0f;
        float previous = 0.0f;
    };

    float m_hiDepth = 0.0f;
    float m_hiK = 0.0f;
    float m_damping = 0.0f;
    float m_tune = 0.0f;
    float m_loDepth = 0.0f;
    float m_loK = 0.0f;
    Channel m_channel[2];
    float m_lp1 = 0.0f;
    float m_lp2 = 0.0f;
};
