#pragma once
// Detune and Pitch Shift: a two-tap shifter a channel. Each channel's line
// is read by two taps about a window apart whose age grows (or shrinks)
// steadily, so they play the line faster or slower than it is written;
// before a tap runs out of its window the other takes over through a
// crossfade. Two taps a fixed distance apart would only ever sound the
// input's frequency plus whole multiples of the crossfade's rate (an
// octave down from 440 Hz came out at 240 Hz): each time a tap jumps, the
// distance to the other is set to where the line repeats itself most
// closely (a whole number of the input's periods, found by correlation,
// within half a window of the window), so the crossfade joins two readings
// in phase and keeps the set interval. Detune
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
    /// One channel's pair of taps: the younger at `age` (samples behind the
    /// write position, the delay offset included), the older `spacing`
    /// behind it. Over a cycle the younger's age runs from `from` to `to`:
    /// upwards when the channel plays lower (the older tap fades out), down
    /// when it plays higher (the older fades in).
    struct Taps
    {
        float age = 0.0f;
        float spacing = 1.0f;
        float from = 0.0f;
        float to = 1.0f;
        /// 1 / (to - from).
        float perAge = 1.0f;
        bool down = true;
        /// The window and delay offset the cycle was laid out for.
        int window = 0;
        int offset = -1;
    };
    /// A new cycle at rest: the older tap a window behind the younger, as
    /// before any shift.
    void layOut(Taps& taps, bool down, int offset) const;
    /// The distance from a tap at age `fixed` to the other, older (`older`)
    /// or younger, at which the line best repeats what the fixed tap reads.
    float spacingFrom(const float* line, float fixed, bool older);
    float read(const float* line, float age) const;

    plexafx::Buffer m_line[2];
    plexafx::Buffer m_scratch;
    int m_length = 0;
    int m_write = 0;
    Taps m_taps[2];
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
