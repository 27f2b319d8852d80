/*
 * Computes the reverbs' width matrix and one-pole coefficients, and sets up the state that the
 * per-sample loops of the fade, the tap lines and the allpass chains step through. A fade runs
 * reset, startFadeOut, then startFadeIn at the midpoint; a line or chain needs prepare before its
 * first sample.
 */
#include "reverb/ReverbBlocks.h"

#include <algorithm>
#include <cmath>

ReverbWidth reverbWidthMatrix(float v)
{
    // A cubic bend keeps the middle of the travel near "unchanged"; b holds
    // the level roughly constant while the cross term changes sign.
    const float a = v - (v - v * v * v) * 0.49558f;
    const float b = 1.0f - a * 0.40440202f;
    const float p = (a * 1.460112f + 0.539888f) * 0.5f;
    const float c = reverbMixCurve(1.0f - p);
    const float q = reverbMixCurve(p);
    // The two gains add up to b, the level of a mono signal. At v = 1, c is 1 and q is 0, giving
    // 1.1912 and -0.5956.
    return {b * (c + 1.0f - q), b * (q - c)};
}

namespace {

float reverbOnePoleA1(float f)
{
    f = std::min(0.999f, std::max(0.0004f, f));
    const float w = f * 1.5707964f;
    const float c = std::cos(w);
    const float s = std::sin(w);
    // Equals tan(pi/4 - w), so 0 at f = 0.5; the limits on f keep it strictly between -1 and 1,
    // where the recursion is stable.
    return (c - s) / (c + s);
}

} // namespace

ReverbOnePole ReverbOnePole::lowPass(float f)
{
    ReverbOnePole p;
    p.a1 = reverbOnePoleA1(f);
    p.b0 = (1.0f - p.a1) * 0.5f;
    return p;
}

ReverbOnePole ReverbOnePole::highPass(float f)
{
    ReverbOnePole p;
    p.a1 = reverbOnePoleA1(f);
    p.b0 = (1.0f + p.a1) * 0.5f;
    return p;
}

void ReverbFade::reset(float delayRate)
{
    m_rate = 89.37601f / delayRate;
    m_level = 0.0f;
    m_slope = 0.0f;
    m_offset = 0.0f;
    m_running = false;
    m_fadingOut = false;
}

void ReverbFade::startFadeOut()
{
    m_running = true;
    m_fadingOut = true;
    m_level = 1.0f;
    m_slope = 1.0f - m_floor;
    m_offset = m_floor;
}

void ReverbFade::startFadeIn()
{
    m_fadingOut = false;
    m_level = 1.0f;
    // The gain is 1 - (1 - floor) x level. m_running is still set from the fade-out.
    m_slope = -(1.0f - m_floor);
    m_offset = 1.0f;
}

void ReverbTapLine::prepare(int n)
{
    length = std::max(1, n);
    ring.resize(length, 1);
    write = 0;
}

void ReverbTapLine::apply()
{
    // Offsets below length let the readers wrap with one subtraction.
    const int last = length - 1;
    auto limited = [last](int offset) { return std::min(last, std::max(0, offset)); };
    const int base = pending.base.get();
    reads[0] = limited(base + pending.feed.get());
    for (int k = 0; k < Taps; ++k) {
        reads[k + 1] = limited(base + pending.offsets[k].get());
        gains[k] = pending.gains[k].get();
    }
    active = pending.active.get();
}

void ReverbAllpassChain::prepare(int n)
{
    size = std::max(2, n);
    rings.resize(size * Stages, 0);
    write = 0;
    mid = 0.0f;
    for (int32_t& d : delays)
        d = std::min(d, size - 1);
}
