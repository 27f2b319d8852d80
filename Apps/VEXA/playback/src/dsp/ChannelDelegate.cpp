#include "dsp/ChannelDelegate.h"

#include "dsp/Buffer.h"

#include "K7Base/k7Mix.h"

#include <algorithm>
#include <cmath>

namespace {

// A ramping gain this close to its target is put on it: below what a 24-bit
// output resolves at full scale for any practical signal, and it ends the
// ramp's per-sample work.
constexpr float kLandingDistance = 0.0001f;

// The pan law's constants, in single precision as the controller has always
// computed them: the float one step above the float nearest sqrt 2, and the
// centre lift 2 x (sqrt 2 - 1) rounded to 0.8284, which puts both sides at
// the volume (to 1e-5) at the centre.
constexpr float kPanHardGain = 1.4142137f;
constexpr float kPanCentreLift = 0.8284f;

/// dst[i] += (from + step x i) x src[i] for i below frames; answers the gain
/// after the last frame. Each frame's gain is computed from the ramp's
/// start, not added up frame by frame: no frame waits for the sum of the one
/// before, so the loop runs several frames at once (a gain summed per frame
/// made every ramping route cost one dependent add per frame, a quarter of
/// a full mixer's block while faders move), and the gain stays on the line
/// from start to end instead of gathering rounding.
float addRamped(float* dst, const float* src, int frames, float from, float step)
{
    for (int i = 0; i < frames; ++i)
        dst[i] += (from + step * float(i)) * src[i];
    return from + step * float(frames);
}

} // namespace

ChannelDelegate::ChannelDelegate(Buffer* source)
    : m_source(source), m_numGains(source ? source->numChannels() : 0),
      m_targetGains(new std::atomic<float>[size_t(m_numGains)]), m_currentGains(new float[size_t(m_numGains)])
{
    for (int i = 0; i < m_numGains; ++i) {
        m_targetGains[i].store(1.0f, std::memory_order_relaxed);
        m_currentGains[i] = 1.0f;
    }
}

ChannelDelegate::~ChannelDelegate() = default;

ChannelDelegate::StereoGains ChannelDelegate::panLaw(float volume, float pan)
{
    const float lift = (pan - pan * pan) * kPanCentreLift;
    const float scaled = volume * kPanHardGain;
    return {scaled * (1.0f - pan + lift), scaled * (pan + lift)};
}

void ChannelDelegate::setGain(int index, float gain)
{
    if (index >= 0 && index < m_numGains)
        m_targetGains[index].store(gain, std::memory_order_relaxed);
}

float ChannelDelegate::gain(int index) const
{
    return index >= 0 && index < m_numGains ? m_targetGains[index].load(std::memory_order_relaxed) : 0.0f;
}

float ChannelDelegate::currentGain(int index) const
{
    return index >= 0 && index < m_numGains ? m_currentGains[index] : 0.0f;
}

void ChannelDelegate::mixInto(int channelCount, float* const* dst, int frames)
{
    const int count = std::min(channelCount, m_numGains);
    const float rampFactor = m_rampFactor.load(std::memory_order_relaxed);
    for (int i = 0; i < count; ++i) {
        const float* src = m_source->channel(i);
        const float target = m_targetGains[i].load(std::memory_order_relaxed);
        const float current = m_currentGains[i];
        if (current != target) {
            float g = addRamped(dst[i], src, frames, current, (target - current) * rampFactor);
            if (std::fabs(target - g) < kLandingDistance)
                g = target;
            m_currentGains[i] = g;
        } else if (target > 0.0f) {
            mixAdd(dst[i], src, frames, target);
        }
    }
}

void ChannelDelegate::snapGains()
{
    for (int i = 0; i < m_numGains; ++i)
        m_currentGains[i] = m_targetGains[i].load(std::memory_order_relaxed);
}
