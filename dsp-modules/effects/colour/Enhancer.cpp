#include "colour/Enhancer.h"

#include "colour/ColourParameterTypes.h"

#include "K7Dsp/AllpassCrossoverPair.h"

#include <cmath>

namespace {

constexpr ParameterDescriptor kEnhancerParameters[] = {
    {0, "LowGain", 0, 0.0f, "Low Gain", &colEnhancerGainType, nullptr, 0},
    {1, "LowFreq", 0, 0.5f, "Low Freq", &colEnhancerLowFreqType, nullptr, 0},
    {2, "HighGain", 0, 0.0f, "High Gain", &colEnhancerGainType, nullptr, 0},
    {3, "HighFreq", 0, 0.5f, "High Freq", &colToneFreqType, nullptr, 0},
    {4, "Harmonics", 0, 0.0f, "Harmonics", &colEnhancerGainType, nullptr, 0},
    {5, "HarmPhase", 0, 0.0f, "Harm. Phase", &colHarmonicPhaseType, nullptr, 0},
    {6, "Output", 0, 1.0f, "Output", &colOutputLevelType, nullptr, 0},
};
static_assert(sizeof(kEnhancerParameters) / sizeof(kEnhancerParameters[0]) == Enhancer::ParameterCount,
              "one row per parameter");

// The rectifier's band starts here.
constexpr float kEnhancerSplitHz = 1500.0f;

} // namespace

Enhancer::Enhancer(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    initParameters(kEnhancerParameters, ParameterCount, ParameterCount);
    Enhancer::prepare(streamInfo);
}

Enhancer::~Enhancer() = default;

bool Enhancer::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    for (Channel& c : m_channels) {
        c.split.reset();
        c.harmonics.reset();
        c.split.setFrequency(kEnhancerSplitHz * sampleRateReciprocal);
        c.band = c.low = 0.0f;
    }
    m_low1 = m_low2 = 0.0f;
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    retune();
    m_seenFrequencyChanges = m_frequencyChanges.get();
    for (K7Ramp& r : m_ramps)
        r.snap();
    m_rampFlag.clear();
    return true;
}

void Enhancer::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    apply(index);
}

void Enhancer::apply(int index)
{
    const float x = getParameter(index);
    switch (index) {
    case LowGain: m_ramps[LowLevel].target = 2.0f * x * x; break;
    case LowFreq:
        m_lowCoefficient = k7ShapeParameter(colEnhancerLowFreqType.toValue(x) * sampleRateReciprocal);
        return;
    case HighGain: m_ramps[HighLevel].target = 0.75f * x * x; break;
    case HighFreq: m_frequencyChanges.increment(); return;
    case Harmonics:
    case HarmPhase: {
        const float h = getParameter(Harmonics);
        const float sign = colourStep(colHarmonicPhaseType, getParameter(HarmPhase)) == 0 ? 2.0f : -2.0f;
        m_ramps[HarmonicsLevel].target = 2.0f * h * h * sign;
        break;
    }
    case Output: m_ramps[OutputLevel].target = x * x; break;
    default: return;
    }
    m_rampFlag.raise();
}

void Enhancer::retune()
{
    const float hz = colToneFreqType.toValue(getParameter(HighFreq));
    for (Channel& c : m_channels)
        c.harmonics.setFrequency(2.0f * hz * sampleRateReciprocal);
    m_shelf = k7ShapeParameter(hz * sampleRateReciprocal);
    m_shelfDamping = 2.16f - 0.9f * m_shelf * m_shelf;
}

void Enhancer::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    if (k7BeginEffectBlock(*this, f, frames) == K7EffectBlock::Silent) {
        for (K7Ramp& r : m_ramps)
            r.snap();
        m_rampFlag.clear();
        return;
    }
    const int changes = m_frequencyChanges.get();
    if (changes != m_seenFrequencyChanges) {
        m_seenFrequencyChanges = changes;
        retune();
    }
    bool ramping = false;
    if (m_rampFlag.take()) {
        for (K7Ramp& r : m_ramps)
            ramping |= r.begin(smoothingStep);
        if (ramping)
            m_rampFlag.raise();
    }
    // Paths whose gain is 0 and stays there cost nothing: the harmonics'
    // crossovers, the shelf and the low band are skipped (their states
    // hold until the gain moves again; the low band's has died away).
    const bool harmonics = ramping || m_ramps[HarmonicsLevel].current != 0.0f;
    const bool shelf = ramping || m_ramps[HighLevel].current != 0.0f;
    const bool low = ramping || m_ramps[LowLevel].current != 0.0f || m_low1 != 0.0f || m_low2 != 0.0f;
    if (ramping)
        render<true, true, true>(in, out, frames, offset, ramping);
    else if (harmonics || shelf || low)
        render<true, true, true>(in, out, frames, offset, false);
    else
        render<false, false, false>(in, out, frames, offset, false);
}

template <bool Harmonics, bool Shelf, bool Low>
void Enhancer::render(float** in, float** out, int frames, int offset, bool ramping)
{
    float v[RampCount];
    for (int r = 0; r < RampCount; ++r)
        v[r] = m_ramps[r].current;
    const float fl = m_lowCoefficient;
    const float k = m_shelf;
    const float q = m_shelfDamping;
    // The states in locals (members could alias the output), and both
    // channels' crossovers side by side in one register each; both channels
    // are tuned alike, so the left one's coefficients serve the pair.
    Channel& left = m_channels[0];
    Channel& right = m_channels[1];
    AllpassCrossoverPair split = AllpassCrossoverPair::of(left.split, right.split);
    AllpassCrossoverPair harmonics = AllpassCrossoverPair::of(left.harmonics, right.harmonics);
    float band[2] = {left.band, right.band};
    float shelfLow[2] = {left.low, right.low};
    float low1 = m_low1, low2 = m_low2;
    const float* inL = in[0] + offset;
    const float* inR = in[1] + offset;
    float* outL = out[0] + offset;
    float* outR = out[1] + offset;
    for (int i = 0; i < frames; ++i) {
        if (ramping) {
            for (int r = 0; r < RampCount; ++r)
                v[r] += m_ramps[r].increment;
        }
        const float m = inL[i] + k7DenormalGuard;
        const float o = inR[i] + k7DenormalGuard;
        float t = 0.0f;
        if (Low) {
            low1 += fl * (v[LowLevel] * (m + o) - low1);
            low2 += fl * (low1 - low2);
            t = low2 - 0.15f * low1;
        }
        const float inputs[2] = {m, o};
        float hz[2] = {0.0f, 0.0f};
        if (Harmonics) {
            const K7DoublePair hb = split.step(left.split, K7DoublePair{0.5 * double(m), 0.5 * double(o)}).high;
            float z[2];
            for (int ch = 0; ch < 2; ++ch) {
                const float b = float(hb[ch]);
                z[ch] = b > 1e-8f ? v[HarmonicsLevel] * b : 1e-8f;
            }
            const K7DoublePair h
                = harmonics.step(left.harmonics, K7DoublePair{0.5 * double(z[0]), 0.5 * double(z[1])}).high;
            hz[0] = float(h[0]);
            hz[1] = float(h[1]);
        }
        float result[2];
        for (int ch = 0; ch < 2; ++ch) {
            const float x = inputs[ch];
            float lift = 0.0f;
            if (Shelf) {
                const float o1 = q * (x * q - band[ch]) - shelfLow[ch];
                band[ch] += o1 * k;
                shelfLow[ch] += band[ch] * k;
                lift = v[HighLevel] * (o1 - band[ch]);
            }
            result[ch] = v[OutputLevel] * (hz[ch] + lift + x + t);
        }
        outL[i] = result[0];
        outR[i] = result[1];
    }
    split.storeTo(left.split, right.split);
    harmonics.storeTo(left.harmonics, right.harmonics);
    left.band = band[0];
    right.band = band[1];
    left.low = shelfLow[0];
    right.low = shelfLow[1];
    m_low1 = low1;
    m_low2 = low2;
    if (ramping) {
        for (int r = 0; r < RampCount; ++r)
            m_ramps[r].current = v[r];
    }
    if (Low && std::fabs(m_low1) < 1e-12f && std::fabs(m_low2) < 1e-12f && v[LowLevel] == 0.0f)
        m_low1 = m_low2 = 0.0f;
}
