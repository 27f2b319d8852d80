#include "modulation/VintageFlanger.h"

#include "modulation/ModulationParameterTypes.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr ParameterDescriptor kVintageFlangerParameters[] = {
    {0, "Rate", 0, 0.5f, "Rate", &modVintageFlangerRateType, nullptr, 0},
    {1, "Depth", 0, 0.5f, "Depth", &modPercentType, nullptr, 0},
    {2, "Feedback", 0, 0.5f, "Feedback", &modPercentType, nullptr, 0},
    {3, "Headroom", 0, 0.5f, "Headroom", &modHeadroomType, nullptr, 0},
    {4, "Mix", 0, 0.5f, "Mix", &modPercentType, nullptr, 0},
};
static_assert(sizeof(kVintageFlangerParameters) / sizeof(kVintageFlangerParameters[0])
                  == VintageFlanger::ParameterCount,
              "one row per parameter");

// 15 ms per channel; the sweep reaches at most about 7.5 ms.
constexpr float kVintageFlangerLineSeconds = 0.015f;
constexpr int kVintageFlangerGuard = 2; // one frame past the end
// The feedback's band-pass (16000 / rate) and the DC blocker and delay
// smoothing (25 / rate).
constexpr float kVintageFlangerBand = 16000.0f;
constexpr float kVintageFlangerSlow = 25.0f;
// The band-pass's coefficient at most a little over its value at 44.1 kHz
// (0.363): nearer the Nyquist frequency the band-pass peaks there, the two
// taps through it reaching 1.14 times one tap at 32 kHz and 5.1 times at
// 22.05 kHz (1.03 at 44.1 kHz), which took the feedback loop's gain far past
// 1 even at moderate feedback.
constexpr float kVintageFlangerWidestBand = 0.37f;
// Above 91 % the feedback gain passes 1 (up to 1.135); 'K7zz' caps it here.
constexpr float kVintageFlangerKnee = 0.91f;
constexpr float kVintageFlangerSafeGain = 0.85f;

} // namespace

VintageFlanger::VintageFlanger(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    initParameters(kVintageFlangerParameters, ParameterCount, ParameterCount);
    VintageFlanger::prepare(streamInfo);
}

VintageFlanger::~VintageFlanger() = default;

bool VintageFlanger::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    m_feedbackSignal = m_bandLow = m_dc = 0.0f;
    m_band = std::min(kVintageFlangerBand * sampleRateReciprocal, kVintageFlangerWidestBand);
    m_line.resize(2 * int(kVintageFlangerLineSeconds * sampleRate), kVintageFlangerGuard);
    m_phase = 0.0;
    m_write = 1; // the first frame writes indices 1 and 0
    m_smoothing = kVintageFlangerSlow * sampleRateReciprocal;
    m_delay = m_minimum.get();
    m_mix.snap();
    m_inputGain.snap();
    m_rampFlag.clear();
    return true;
}

void VintageFlanger::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    apply(index);
}

void VintageFlanger::apply(int index)
{
    const float x = getParameter(index);
    switch (index) {
    case Rate: m_increment = double(modVintageFlangerRateType.toValue(x)) / double(sampleRate); break;
    case Depth: {
        // More depth: a shorter shortest delay and a wider sweep.
        const float a = 1.0f - x;
        m_minimum = (0.0007f * a * a + 0.0001f) * sampleRate;
        m_range = (0.0135f - 0.0134f * a * a) * sampleRate;
        break;
    }
    case Feedback:
        m_gain = x > kVintageFlangerKnee ? (x - kVintageFlangerKnee) * 1.5f + 1.0f : 1.1f * x;
        // High feedback turns the input down to leave room for the ring.
        m_inputGain.target = x < 0.6f ? 1.0f : 1.0f - 3.125f * (x - 0.6f) * (x - 0.6f);
        m_rampFlag.raise();
        break;
    case Headroom: m_headroom = -std::exp(2.5f * x - 4.15f); break;
    case Mix:
        m_mix.target = x;
        m_rampFlag.raise();
        break;
    default: break;
    }
}

bool VintageFlanger::setData(int id, const void* data, int length)
{
    if (uint32_t(id) != qvFourCC("K7zz"))
        return qvDSP::setData(id, data, length);
    m_gain = std::min(m_gain.get(), kVintageFlangerSafeGain);
    return true;
}

namespace {

inline float vintageFlangerTriangle(double phase)
{
    return float(phase <= 0.5 ? phase : 1.0 - phase);
}

} // namespace

void VintageFlanger::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    if (!m_line.data)
        return;
    const bool inputSilent = (f & qelPlugin::InputSilent) != 0;
    if (k7BeginEffectBlock(*this, f, frames) == K7EffectBlock::Silent) {
        m_phase = std::fmod(m_phase + double(frames) * m_increment.get(), 1.0);
        m_delay = m_minimum.get() + m_range.get() * vintageFlangerTriangle(m_phase);
        m_mix.snap();
        m_inputGain.snap();
        return;
    }
    if (m_rampFlag.take()) {
        bool moving = m_mix.begin(smoothingStep);
        moving |= m_inputGain.begin(smoothingStep);
        if (moving)
            m_rampFlag.raise();
    } else {
        m_mix.increment = m_inputGain.increment = 0.0f;
    }
    float* outs[2] = {out[0] + offset, out[1] + offset};
    render(in[0] + offset, in[1] + offset, outs[0], outs[1], frames);
    if (inputSilent && !isSilent(outs, frames, 0, 2))
        tailCountdown = tailLength;
}

void VintageFlanger::render(const float* inL, const float* inR, float* outL, float* outR, int frames)
{
    float* line = m_line.data;
    const int size = m_line.size;
    const double increment = m_increment.get();
    const float minimum = m_minimum.get(), range = m_range.get();
    const float gain = m_gain.get(), headroom = m_headroom.get();
    const float band = m_band, slow = m_smoothing;
    float mix = m_mix.current, inputGain = m_inputGain.current;
    const float dMix = m_mix.increment, dInputGain = m_inputGain.increment;
    float u = m_feedbackSignal, low = m_bandLow, dc = m_dc, delay = m_delay;
    double phase = m_phase;
    int write = m_write;
    for (int i = 0; i < frames; ++i) {
        // The feedback without its DC.
        const float back = gain * u;
        dc += (back - dc) * slow;
        const float fb = back - dc;

        const float l = inL[i];
        const float r = inR[i];
        inputGain += dInputGain;
        line[write] = fb + r * inputGain;
        --write;
        line[write] = fb + l * inputGain;

        phase += increment;
        if (phase > 1.0)
            phase -= 1.0;
        delay += (vintageFlangerTriangle(phase) * range + minimum - delay) * slow;

        const int n = int(delay);
        const float fr = delay - float(n);
        int p = write + 2 * n;
        if (p >= size)
            p -= size;
        const float tapL = line[p] + fr * (line[p + 2] - line[p]);
        const float tapR = line[p + 1] + fr * (line[p + 3] - line[p + 1]);

        if (--write < 0) {
            line[size + 1] = line[1];
            line[size] = line[0];
            write = size - 1;
        }

        // A band-pass of both taps, clipped from below at the headroom.
        u = std::max(u, headroom);
        u += band * (tapL + tapR + k7DenormalGuard - low - 2.0f * u);
        low += band * u;

        mix += dMix;
        outL[i] = l + mix * (tapL - l);
        outR[i] = r + mix * (tapR - r);
    }
    m_mix.current = mix;
    m_inputGain.current = inputGain;
    m_feedbackSignal = u;
    m_bandLow = low;
    m_dc = dc;
    m_delay = delay;
    m_phase = phase;
    m_write = write;
}
