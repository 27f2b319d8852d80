#pragma once
// The echoes built on one delay line with two read taps, one per output:
// Delay and its two variants (a longer line; a diffuser in the feedback
// path), the Ducking Delay, whose echo level the input ducks or gates, and
// the Stereo Delay's two lines with straight or crossed feedback. All run
// with the output check and keep their tail for the line's length plus the
// base tail.

#include "FXBlocks.h"
#include "PlexaFX.h"

/// What the five share: the line, its length from the rate, the delay
/// length (free or synced to the tempo) and the two taps that Balance sets.
class FXEcho : public FX
{
public:
    void setTempo(float beatsPerMinute, float beatsPerSample) override;
    void paramText(int index, char* out, size_t size) const override;
    /// The line's length (samples, frames for the stereo line) and the two
    /// taps in use.
    int lineLength() const { return m_lineLength; }
    int leftTap() const { return m_tap[0]; }
    int rightTap() const { return m_tap[1]; }

protected:
    /// A line of `maxSeconds` (as the single-precision value it is given
    /// as) of `channels` interleaved channels.
    FXEcho(float maxSeconds, int channels);
    bool prepare(float rate) override;
    void parameterChanged(int index) override;
    /// "HF Damp": 1 (no damping) from 0.98, else 1 - e^(-(95000x³ + 5000) / sr).
    float dampCoefficient(float x) const;
    /// The tap the feedback takes: the longer one (the left one when the
    /// right one is shorter).
    bool feedbackFromLeft() const { return m_tap[1] < m_tap[0]; }

    plexafx::Buffer m_line;
    int m_lineLength = 0;
    int m_write = 0;
    int m_tap[2] = {};
    float m_damp = 1.0f;

private:
    void updateTaps();

    const float m_maxSeconds;
    const int m_channels;
};

/// Code 10, "Delay"; Long Delay and Diffuser Delay work the same.
class FX_Delay : public FXEcho
{
public:
    FX_Delay();

protected:
    /// `sixthName`: the name of parameter 6 (none: it does nothing).
    FX_Delay(const char* title, float maxSeconds, const char* sixthName);
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;
    /// The gains' targets: wet 2m - m², dry 1 - m².
    void targets(float& wet, float& dry) const;

    float m_fb = 0.0f;
    float m_state = 0.0f;
    float m_wet = 0.0f;
    float m_dry = 1.0f;
};

/// Code 12, "Long Delay": Delay with a line of 4.01 s.
class FX_LongDel : public FX_Delay
{
public:
    FX_LongDel();
};

/// Code 16, "Diffuser Delay": the echoes pass four all-pass sections at the
/// start of the line on their way back.
class FX_DiffuserDel : public FX_Delay
{
public:
    FX_DiffuserDel();

protected:
    void render(float* frames, int count, double songPosition) override;
};

/// Code 14, "Ducking Delay".
class FX_DuckDelay : public FXEcho
{
public:
    FX_DuckDelay();
    void paramText(int index, char* out, size_t size) const override;

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;

private:
    float m_fb = 0.0f;
    float m_lowCut = 0.0f;
    float m_base = 0.0f;   // β
    float m_target = 1.0f; // the envelope's target while the input is loud
    float m_threshold = 0.03f;
    float m_attack = 0.0f;
    float m_release = 0.0f;
    float m_envelope = 0.0f;
    float m_state = 0.0f;
    float m_low = 0.0f;
};

/// Code 11, "Stereo Delay".
class FX_StereoDel : public FXEcho
{
public:
    FX_StereoDel();
    void paramText(int index, char* out, size_t size) const override;

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;

private:
    float m_fb = 0.0f;
    float m_state[2] = {};
};
