#pragma once
// The effects that move level, phase or position rather than add echoes:
// Pan / Tremolo (a shaped triangle on each channel's gain), Stereo Width
// (mid and side, the side delayed and weighted by band, or a side made from
// the mid), Stereo Enhancer (one to three all-pass stages a channel, tuned
// apart left and right) and Scanner Vibrato (a stepped scanner over a short
// line, in three vibrato and three chorus depths). All clear the silent flag
// while their short tails run: 50 ms, 10 ms for the scanner.

#include "FXModulation.h"

/// Code 50, "Pan / Tremolo".
class FX_PanTrem : public FXSweep
{
public:
    FX_PanTrem();
    void paramText(int index, char* out, size_t size) const override;
    float gain(int channel) const { return m_gain[channel]; }

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;

private:
    void update();
    /// The shaped gain at triangle value t.
    float shapedGain(float t) const;

    plexafx::UpdateClock m_clock{256};
    float m_phase = 0.0f; // 0..2
    float m_gain[2] = {1.0f, 1.0f};
    float m_increment[2] = {};
};

/// Code 51, "Stereo Width".
class FX_Stereo : public FX
{
public:
    enum class Mode { Adjust, Swap, Comb, Haas };

    FX_Stereo();
    void paramText(int index, char* out, size_t size) const override;

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;

private:
    plexafx::Buffer m_line;
    int m_length = 0;
    int m_write = 0;
    int m_delay = 0;
    float m_high = 0.0f; // the state below the high split
    float m_low = 0.0f;  // the state below the low split
    float m_highK = 0.0f;
    float m_lowK = 0.0f;
    float m_gain = 0.5f;
    Mode m_mode = Mode::Adjust;
};

/// Code 52, "Stereo Enhancer".
class FX_StereoEnh : public FX
{
public:
    FX_StereoEnh();
    void paramText(int index, char* out, size_t size) const override;
    int stageCount() const { return m_stages; }

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;

private:
    void updateCoefficients();

    struct Stage
    {
        float c = 0.0f;
        float x = 0.0f; // last input
        float y = 0.0f; // last output
    };
    Stage m_stage[2][3];
    int m_stages = 1;
};

/// Code 54, "Scanner Vibrato".
class FX_ScannerVib : public FX
{
public:
    FX_ScannerVib();
    void paramText(int index, char* out, size_t size) const override;
    /// The mode whose row the scanner plays (-3 "V3" .. 3 "C3") and the
    /// weight of the processed sound (0..1).
    int activeMode() const { return m_active; }
    float outputWeight() const { return m_weight; }

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;

private:
    /// The mode the Mode value selects, -3..3.
    int selectedMode() const;

    plexafx::ModLine m_line;
    int m_read[2] = {};    // current and previous positions (frames)
    float m_amp[2] = {};   // current and previous amplitude factors
    float m_phase = 0.0f;
    int m_counter = 0;
    float m_low[2] = {};
    float m_weight = 0.0f; // S
    int m_active = 0;
};
