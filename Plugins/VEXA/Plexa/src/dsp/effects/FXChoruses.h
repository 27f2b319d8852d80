#pragma once
// The choruses: a short line read through taps that an LFO moves, so that
// the copies drift in pitch against the dry sound. Chorus (two sine-moved
// taps), Quad Chorus (four triangle-moved taps with filtered negative
// feedback), Space Chorus (only the highs above a crossover chorused, the
// outputs formed as differences of two lines), Ensemble (three taps on a
// slow sine with a fast shimmer) and Chorus + Reverb (a chorus into a Hall
// Reverb it owns). All clear the silent flag while the base tail runs.

#include "FXModulation.h"
#include "FXNetworkReverbs.h"

/// Code 20, "Chorus".
class FX_Chorus : public FXSweep
{
public:
    FX_Chorus();
    void paramText(int index, char* out, size_t size) const override;
    /// The left LFO's phase (radians, 0..2π).
    float leftPhase() const { return m_phase[0]; }

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;

private:
    void update();
    void targets(float& wet, float& dry) const;

    plexafx::ModLine m_line;
    plexafx::GlideTap m_tap[2];
    plexafx::UpdateClock m_clock{256};
    float m_phase[2] = {};
    float m_wet = 0.0f;
    float m_dry = 1.0f;
};

/// Code 21, "Quad Chorus".
class FX_QuadChorus : public FXSweep
{
public:
    FX_QuadChorus();
    void paramText(int index, char* out, size_t size) const override;
    /// Whether Tone keeps the feedback's highs (else its lows), and the
    /// feedback filter's coefficient.
    bool feedsHighs() const { return m_highs; }
    float toneCoefficient() const { return m_g; }

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;

private:
    void update();

    plexafx::ModLine m_line;
    plexafx::GlideTap m_tap[4];
    plexafx::UpdateClock m_clock{256};
    float m_phase[2] = {};
    float m_band = 0.0f;
    float m_low = 0.0f;
    float m_g = 0.0f;
    bool m_highs = false;
    float m_fb = 0.0f;
};

/// Code 22, "Space Chorus".
class FX_SpaceChorus : public FXSweep
{
public:
    FX_SpaceChorus();
    void paramText(int index, char* out, size_t size) const override;
    float wetGain() const { return m_wet; }
    float dryGain() const { return m_dry; }

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;

private:
    void update();

    plexafx::ModLine m_line; // left and right
    plexafx::GlideTap m_tap[2];
    plexafx::UpdateClock m_clock{256};
    float m_phase = 0.0f;
    float m_band[2] = {};
    float m_low[2] = {};
    float m_c = 0.0f;
    float m_wet = 0.0f;
    float m_dry = 1.0f;
};

/// Code 23, "Ensemble".
class FX_Ensemble : public FXSweep
{
public:
    FX_Ensemble();
    void paramText(int index, char* out, size_t size) const override;

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;

private:
    void update();

    plexafx::ModLine m_line;
    plexafx::GlideTap m_tap[3];
    plexafx::UpdateClock m_clock{32};
    float m_phase = 0.0f;
};

/// Code 19, "Chorus + Reverb": Cho<>Rev shares Mix out between the chorus
/// and the Hall Reverb the effect owns, which takes the reverb parameters.
class FX_ChoRev : public FXSweep
{
public:
    FX_ChoRev();
    void paramText(int index, char* out, size_t size) const override;
    const FX_HallRev& reverb() const { return m_reverb; }
    /// The chorus amount a = (1 - Cho<>Rev²) Mix.
    float chorusAmount() const;

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;

private:
    void update();

    FX_HallRev m_reverb;
    plexafx::ModLine m_line;
    plexafx::GlideTap m_tap[2];
    plexafx::UpdateClock m_clock{256};
    float m_phase = 0.0f;
    float m_base = 0.0f; // B
};
