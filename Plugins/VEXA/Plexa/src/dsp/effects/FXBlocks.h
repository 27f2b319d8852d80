#pragma once
// The building blocks the synth's effects share: buffers sized by the rate,
// delay lines and all-pass sections that live in them, one-pole filters,
// level detectors and the mix laws.
//
// Delay lines run backwards: the write position decreases by one per frame
// and wraps from -1 to length - 1, so a tap d samples back reads the
// position write + d (wrapped by one comparison: every tap is at most the
// length). All-pass sections in series share one buffer: the first writes at
// the buffer's write position and reads its length further back, each next
// one writes where the one before read. Nothing here allocates but
// Buffer::size, which prepare calls.

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

namespace plexafx {

constexpr float Pi = 3.14159265f;
constexpr float TwoPi = 6.2831853f;

/// Below this a feedback or filter state is flushed to 0 after a block, and
/// this much is added to a sum before it is filtered: denormal numbers never
/// form.
constexpr float DenormalGuard = 1e-8f;

/// A float buffer whose length follows the rate.
class Buffer
{
public:
    /// Sizes the buffer to `length` floats (at least one) and clears it; its
    /// memory is kept while the length stays. False, and the buffer empty,
    /// when the memory cannot be had.
    bool size(int length)
    {
        if (length < 1)
            length = 1;
        if (length != m_length || !m_data) {
            m_data.reset();
            m_length = 0;
            m_data.reset(new (std::nothrow) float[size_t(length)]);
            if (!m_data)
                return false;
            m_length = length;
        }
        std::fill_n(m_data.get(), m_length, 0.0f);
        return true;
    }
    float* data() const { return m_data.get(); }
    int length() const { return m_length; }

private:
    std::unique_ptr<float[]> m_data;
    int m_length = 0;
};

/// `position` + `offset` within a buffer of `length` (both below it,
/// the offset at most the length).
inline int wrap(int position, int offset, int length)
{
    const int p = position + offset;
    return p >= length ? p - length : p;
}

/// The write position one frame on.
inline void advance(int& write, int length)
{
    if (--write < 0)
        write = length - 1;
}

/// An all-pass section of coefficient `g` and length `delay` that writes at
/// `position` of `buffer` and reads `delay` further back; `position` moves
/// to its read position, where the next section in series writes.
inline float allpass(float* buffer, int length, int& position, int delay, float g, float in)
{
    const int read = wrap(position, delay, length);
    const float out = buffer[read] - g * in;
    buffer[position] = in + g * out;
    position = read;
    return out;
}

/// One-pole low-pass: state follows the input by k of the way.
inline float lowPass(float& state, float k, float in)
{
    state += k * (in - state);
    return state;
}

/// One-pole high-pass: what the low-passed state has not caught.
inline float highPass(float& state, float k, float in)
{
    const float out = in - state;
    state += k * out;
    return out;
}

/// A level follower: the state moves towards `in` by `rise` of the way
/// while the input stands above it, by `fall` while not. The coefficients
/// come by reference so that only the one chosen is read: a detector that
/// runs every frame reads one member, not two.
inline float follow(float& state, float in, const float& rise, const float& fall)
{
    state += (in > state ? rise : fall) * (in - state);
    return state;
}

/// A peak detector: the state jumps to a higher input, otherwise falls by
/// `keep` per call (read only then, as follow's coefficients).
inline float holdPeak(float& state, float in, const float& keep)
{
    state = in > state ? in : state * keep;
    return state;
}

/// The larger magnitude of a stereo pair.
inline float peakOf(float left, float right)
{
    return std::max(std::fabs(left), std::fabs(right));
}

/// The coefficient of a one-pole filter at `hz` for `rate`: 1 - e^(-hz / rate).
inline float poleCoefficient(float hz, float invRate)
{
    return 1.0f - std::exp(-hz * invRate);
}

/// Sets a state below the guard to 0.
inline void flush(float& state)
{
    if (std::fabs(state) < DenormalGuard)
        state = 0.0f;
}

/// The dry gain of the power mix law: 1 - m².
inline float powerDry(float m)
{
    return 1.0f - m * m;
}

/// The wet gain the delays give the power law: 2m - m².
inline float powerWet(float m)
{
    return 2.0f * m - m * m;
}

/// The linear mix: in + m (wet - in).
inline float linearMix(float in, float wet, float m)
{
    return in + m * (wet - in);
}

/// The per-frame step of a gain gliding to its target over a block of
/// `count` frames: a thousandth of the way per frame in blocks of up to 1000
/// frames, the whole way over a longer block; none within 0.001 of the
/// target, where it lands at once.
inline float glideStep(float& gain, float target, int count)
{
    const float gap = target - gain;
    if (std::fabs(gap) <= 0.001f) {
        gain = target;
        return 0.0f;
    }
    return count <= 1000 ? gap * 0.001f : gap / float(count);
}

/// The length of a line of `seconds` at `rate`: the seconds as the single-
/// precision value they are given as, times the rate, truncated.
inline int samplesOf(float seconds, float rate)
{
    return int(double(seconds) * double(rate));
}

/// 1 - e^(-x), exact also where x is far below float precision: a follower
/// slow at a high rate would otherwise never move at all.
inline float oneMinusExp(double x)
{
    return float(-std::expm1(-x));
}

/// A one-pole coefficient limited to where the state stays stable (below
/// 2): the formulas are made for 44.1 kHz and give more at low rates.
inline float stableOnePole(float k)
{
    return std::min(k, 1.9f);
}

/// A state-variable section (low += c band, band -= c (in + low + q band),
/// in either order) stays stable while c² + 2cq < 4 (q at least 0): the
/// coefficient limited to 98 % of that bound, for the same reason.
inline float stableStateVariable(float c, float q)
{
    return std::min(c, 0.98f * (std::sqrt(q * q + 4.0f) - q));
}

/// Seconds in which a loop that takes `loopSeconds` a pass and keeps `gain`
/// of its signal each pass falls by 60 dB (its reverberation time).
inline double decaySeconds(double loopSeconds, double gain)
{
    if (!(gain > 0.0))
        return 0.0;
    return gain < 1.0 ? 3.0 * loopSeconds / -std::log10(gain) : HUGE_VAL;
}

/// The decay heard from two that ring in series (a network fed by a
/// diffuser that rings on its own): the longer rules, the other lengthens
/// it where the two are alike. Fits what the reverbs measure.
inline double decayInSeries(double a, double b)
{
    return std::sqrt(std::sqrt(a * a * a * a + b * b * b * b));
}

} // namespace plexafx
