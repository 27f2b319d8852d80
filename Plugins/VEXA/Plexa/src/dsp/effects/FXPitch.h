#pragma once
// Detune and Pitch Shift: a two-tap shifter a channel. Each channel's line
// is read by two taps a window apart whose age grows (or shrinks) steadily,
// so they play the line faster or slower than it is written; before a tap
// runs out of its window the other takes over through a crossfade. Detune
// pulls the left channel down and the right one up by up to 50 cents; Pitch
// Shift moves each channel by up to an octave either way, with an extra
// delay (free or on the beat), inverted feedback and a choice of which
// output feeds which line. Both clear the silent flag while the base tail
// runs.

#include "FXBlocks.h"
#include "PlexaFX.h"

/// Code 61, "Detune"; Pitch Shift adds its delay, feedback and routing.
class FX_Detune : public FX
{
public:
    /// Which output feeds which line back (the text of each is its label).
    enum class Routing { LeftToBoth, Straight, NoDelay, Crossed, RightToBoth };

    FX_Detune();
    void paramText(int index, char* out, size_t size) const override;
    /// How many samples a channel's taps age per sample (0 left, 1 right):
    /// the channel plays at 1 - rate times its pitch.
    float tapRate(int channel) const { return m_tapRate[channel]; }
    int window() const { return m_window; }
    int delayOffset() const { return m_delayOffset; }

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;
    /// The window of a Latency value: 5 to 40 ms.
    void setWindow(float x);

    float m_tapRate[2] = {};
    float m_feedback = 0.0f;
    Routing m_routing = Routing::Straight;
    int m_window = 1;
    int m_delayOffset = 0;

private:
    plexafx::Buffer m_line[2];
    int m_length = 0;
    int m_write = 0;
    float m_phase[2] = {};
    float m_last[2] = {};
    float m_wet = 0.0f;
    float m_dry = 1.0f;
};

/// Code 60, "Pitch Shift".
class FX_Pitch : public FX_Detune
{
public:
    FX_Pitch();
    void setTempo(float beatsPerMinute, float beatsPerSample) override;
    void paramText(int index, char* out, size_t size) const override;

protected:
    void parameterChanged(int index) override;

private:
    /// The extra delay from Sync, Delay, the tempo and the window.
    void updateDelay();
};
