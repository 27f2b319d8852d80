#pragma once
// Five effects that distort the waveform: the Distortion (a filtered,
// clipped cubic family), Overdrive (an even-order folding curve), Waveshaper
// (a level-normalised wrap-around cubic), Tube Drive (a biased soft or hard
// clipper between two filters) and Bit Reduction (sample-rate and bit-depth
// reduction with a slew limit). Each channel keeps its own states. Each runs
// a tenth of a second after its input fell silent and clears the silent
// flag meanwhile; all but the Tube Drive do nothing at all at Mix 0.

#include "PlexaFX.h"

#include <cstdint>

/// What the five share: the tail, the silent flag, Mix 0.
class FXDistortion : public FX
{
protected:
    FXDistortion();
    bool prepare(float rate) override;
    /// Skips the block at Mix 0 when the effect does nothing there.
    BlockStart startBlock() override;
    /// Whether Mix 0 leaves the effect idle. Base: true.
    virtual bool idleWithoutMix() const { return true; }
};

/// Code 100, "Distortion".
class FX_Distort : public FXDistortion
{
public:
    FX_Distort();
    void paramText(int index, char* out, size_t size) const override;

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;

private:
    float m_drive = 1.0f;
    float m_bias = 0.0f;
    float m_output = 0.0f;
    float m_toneK = 1.0f;
    bool m_highPass = false;
    float m_lp[2] = {};
};

/// Code 101, "Overdrive".
class FX_Overdrive : public FXDistortion
{
public:
    FX_Overdrive();
    void paramText(int index, char* out, size_t size) const override;

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;

private:
    float m_drive = 1.0f;
    float m_bias = 0.0f;
    float m_dc = 0.0f;
    float m_output = 0.0f;
    float m_blockK = 0.0f;
    float m_state[2] = {};
};

/// Code 105, "Waveshaper".
class FX_Waveshaper : public FXDistortion
{
public:
    FX_Waveshaper();

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;

private:
    float m_drive = 0.5f;
    float m_followK = 0.0f;
    float m_output = 0.0f;
    float m_env = 0.0f;
};

/// Code 104, "Tube Drive". Unlike the others it runs at Mix 0 (passing the
/// input), and it glides to a new drive.
class FX_TubeDrive : public FXDistortion
{
public:
    FX_TubeDrive();
    void paramText(int index, char* out, size_t size) const override;

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;
    void idle(int count) override;
    bool idleWithoutMix() const override { return false; }

private:
    struct Channel
    {
        float lo = 0.0f;
        float hi = 0.0f;
    };
    float shape(float u) const;

    float m_target = 8.0f;
    float m_gain = 8.0f;
    float m_bias = 0.0f;
    bool m_soft = false;
    bool m_stereo = false;
    bool m_snapDrive = true;
    float m_loK = 0.0f;
    float m_hiK = 0.0f;
    Channel m_channel[2];
};

/// Code 102, "Bit Reduction".
class FX_Degrade : public FXDistortion
{
public:
    FX_Degrade();
    void paramText(int index, char* out, size_t size) const override;

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;

private:
    int holdLength() const;
    void updateMask();

    int m_hold = 1;
    int m_counter = 1;
    float m_stepFactor = 1.5f;
    uint32_t m_mask = ~0u;
    float m_added = 0.0f;
    float m_subtracted = 0.0f;
    float m_slew = 10.0f;
    float m_current[2] = {};
    float m_increment[2] = {};
};
