#pragma once
// What the effects that move a tap through a short line share (choruses,
// flangers, the scanner vibrato, the rotary speakers): the line, the gliding
// tap, the LFO rate of the Rate parameter, and the limits that keep their
// filters stable at low rates.
//
// The line runs backwards like every line here (FXBlocks.h), in frames of
// one or more interleaved channels, with a guard frame past its end: when
// the write position wraps from frame 0 to the last frame, frame 0 is
// copied into the guard, so a read at the last frame interpolates with the
// frame written just before it without a wrap test.
//
// A gliding tap keeps an integer frame and a fraction and is re-aimed once
// per update period: over the period its delay moves in a straight line to
// the new target. Its step never lets it run backwards through the line (its
// delay grows by at most one frame per frame), which is what keeps a chorus
// free of the reversed snippets a tap moving faster than the write position
// would play.

#include "FXBlocks.h"
#include "PlexaFX.h"

#include <algorithm>
#include <cmath>

namespace plexafx {

/// The LFO frequency (Hz) of a Rate value x: 400^(x - 0.5), from 1/20 Hz
/// through 1 Hz (0.5) to 20 Hz.
inline float rateHz(float x)
{
    return std::exp((x - 0.5f) * 5.9914646f); // ln 400
}

/// A state-variable filter's coefficient, limited where the two-integrator
/// form stays stable (below about 1.24 at its damping of 1): some effects'
/// corner frequencies pass the rate's limit at 8 kHz. At 44.1 kHz and above
/// no coefficient here reaches the limit.
inline float stableSvf(float k)
{
    return std::min(k, 1.0f);
}

/// A first-order all-pass coefficient, limited to where it stays stable.
inline float stableAllpass(float a)
{
    return std::max(-0.999f, std::min(a, 0.999f));
}

/// A backwards line of `channels` interleaved channels with a guard frame.
class ModLine
{
public:
    /// Sizes the line to `frames` frames (at least one) and clears it; the
    /// write position starts at frame 0. False when the memory cannot be had.
    bool size(int frames, int channels)
    {
        m_frames = std::max(frames, 1);
        m_channels = channels;
        m_write = 0;
        return m_buffer.size((m_frames + 2) * channels);
    }
    int frames() const { return m_frames; }
    int write() const { return m_write; }
    /// Writes `x` to `channel` of the write frame.
    void put(int channel, float x) { m_buffer.data()[m_write * m_channels + channel] = x; }
    /// Moves the write position one frame on.
    void advance()
    {
        if (--m_write < 0) {
            float* data = m_buffer.data();
            std::copy_n(data, m_channels, data + m_frames * m_channels);
            m_write = m_frames - 1;
        }
    }
    /// How many frames `position` lies behind the write position (0..frames - 1).
    int distance(int position) const
    {
        const int d = position - m_write;
        return d < 0 ? d + m_frames : d;
    }
    /// `position` + `offset` frames (both within the line), wrapped.
    int wrapped(int position, int offset) const { return wrap(position, offset, m_frames); }
    /// Channel `channel` at frame `position` + `fraction` (towards the older
    /// neighbour), interpolated.
    float read(int position, float fraction, int channel = 0) const
    {
        const float* a = m_buffer.data() + position * m_channels + channel;
        return a[0] + fraction * (a[m_channels] - a[0]);
    }

private:
    Buffer m_buffer;
    int m_frames = 1;
    int m_channels = 1;
    int m_write = 0;
};

/// A tap that glides to its target delay once per update period.
struct GlideTap
{
    /// Below this a target is raised: rounding over a period must not carry
    /// a tap aimed at no delay past the write position, where it would read
    /// the oldest frame.
    static constexpr float LeastDelay = 1.0f / 1024.0f;

    int position = 0;
    float fraction = 0.0f;
    float step = 0.0f;

    /// The delay (frames) the tap reads at now.
    float delay(const ModLine& line) const { return float(line.distance(position)) + fraction; }
    /// Sets the step that takes the delay to `target` frames over `period`
    /// frames, limited to at most 0 (the delay grows by at most one frame per
    /// frame).
    void aim(float target, const ModLine& line, int period)
    {
        step = std::min(0.0f, (std::max(target, LeastDelay) - delay(line)) / float(period) - 1.0f);
    }
    float read(const ModLine& line, int channel = 0) const { return line.read(position, fraction, channel); }
    /// One frame on.
    void move(const ModLine& line)
    {
        fraction += step;
        while (fraction < 0.0f) {
            fraction += 1.0f;
            if (--position < 0)
                position = line.frames() - 1;
        }
    }
    void clear() { *this = GlideTap(); }
};

/// An update every `period` frames, the first on the first frame after a
/// reset: how many frames of a block run before the next update.
class UpdateClock
{
public:
    explicit UpdateClock(int period) : m_period(period) {}
    void reset() { m_left = 0; }
    /// Frames up to the next update (at most `remaining`); `update` says
    /// whether one falls on the first of them.
    int next(int remaining, bool& update)
    {
        update = m_left == 0;
        if (update)
            m_left = m_period;
        const int run = std::min(m_left, remaining);
        m_left -= run;
        return run;
    }
    int period() const { return m_period; }
    /// Runs `frame(i)` for every frame of a block of `count` (i the index of
    /// its left sample), and `update()` before each frame an update falls on.
    template <class Update, class Frame>
    void run(int count, Update&& update, Frame&& frame)
    {
        for (int done = 0; done < count;) {
            bool due = false;
            const int frames = next(count - done, due);
            if (due)
                update();
            for (int i = 2 * done; i < 2 * (done + frames); i += 2)
                frame(i);
            done += frames;
        }
    }

private:
    int m_period;
    int m_left = 0;
};

/// `phase` brought back below `period` (from at most a few periods on).
inline float wrapAt(float phase, float period)
{
    while (phase >= period)
        phase -= period;
    return phase;
}

/// A triangle of phase 0..2: up from 0 to 1, back down to 0.
inline float triangle(float phase)
{
    return phase <= 1.0f ? phase : 2.0f - phase;
}

/// `x`, or 0 where it is so small that it could be a denormal number.
inline float dropTiny(float x)
{
    return std::fabs(x) < 1e-30f ? 0.0f : x;
}

/// One lattice all-pass section of coefficient `a` on `in`, its state `s`.
inline float lattice(float& s, float a, float in)
{
    const float out = s + a * in;
    s = in - a * out;
    return out;
}

} // namespace plexafx

/// An effect with an LFO at the Rate's frequency. Parameter 1, which has no
/// name, sets that frequency from its own value as Rate does; whichever of
/// the two was set last decides (after a rate change Rate, as the values are
/// applied in index order).
class FXSweep : public FX
{
protected:
    FXSweep() : FX(TailPattern::Clearing) {}
    void parameterChanged(int index) override
    {
        if (index == 1 || index == 2)
            m_hz = plexafx::rateHz(m_values[index]);
    }

    /// The LFO frequency (Hz).
    float m_hz = 1.0f;
};
