#include "colour/Distortion.h"

#include "colour/ColourParameterTypes.h"

#include <cmath>

namespace {

constexpr ParameterDescriptor kDistortionParameters[] = {
    {0, "Mode", 0, 0.0f, "Mode", &colDistortionModeType, nullptr, ParameterDescriptor::StructureFlags},
    {1, "PreShape", 0, 0.5f, "Pre-Shape", &colBiPercentType, nullptr, 0},
    {2, "Drive", 0, 0.5f, "Drive", &colDistortionDriveType, nullptr, 0},
    {3, "Headroom", 0, 0.5f, "Threshold", &colDistortionThresholdType, nullptr, 0},
    {4, "Bias", 0, 0.0f, "Edge", &colPercentType, "Adjust dc bias for asymetric clipping", 0},
    {5, "HighCut", 0, 1.0f, "High Cut", &colHighCutType, nullptr, 0},
    {6, "Output", 0, 1.0f, "Output", &colPercentType, nullptr, 0},
    {7, "Stereo", 0, 0.0f, "Stereo", &colOnOffType, nullptr, 0},
    {8, "Mix", 0, 1.0f, "Mix", &colPercentType, nullptr, 0},
};
static_assert(sizeof(kDistortionParameters) / sizeof(kDistortionParameters[0]) == Distortion::ParameterCount,
              "one row per parameter");

constexpr float kDistortionThreshold = 0.25f;
// The mode amount is 220 x Mode. It ramps as Mode itself (0 ... 1) and is
// scaled where it is used: a ramp of 0 ... 220 would stall a few thousandths
// short of its target, where a step no longer changes a float that large.
constexpr float kDistortionModeScale = 220.0f;
// The pre-gain stops ramping within this share of its target: a gain that
// close sounds the same, and the ramp would otherwise crawl over many blocks.
constexpr float kDistortionPreGainSnap = 0.001f;

// The Soft and Wrap polynomial: y + M y^3 (y^2 / 2 - 0.1), then a slight
// lift of 0.6 % per unit of M.
inline float distortionBend(float y, float m)
{
    const float y2 = y * y;
    y += m * y2 * y * (0.5f * y2 - 0.1f);
    return y + 0.006f * m * y;
}

} // namespace

Distortion::Distortion(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    initParameters(kDistortionParameters, ParameterCount, ParameterCount);
    Distortion::prepare(streamInfo);
}

Distortion::~Distortion() = default;

bool Distortion::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    for (Channel& c : m_channels) {
        c = Channel();
        c.clip.reset(kDistortionThreshold, 0.0f);
    }
    m_preFilter = k7ShapeParameter(600.0f * sampleRateReciprocal);
    m_riderRate = 300.0f * sampleRateReciprocal;
    m_slopeWeight = 0.00013f * sampleRate;
    m_dcRate = 100.0f * sampleRateReciprocal;
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    for (K7Ramp& r : m_ramps)
        r.snap();
    m_rampFlag.clear();
    m_reseed = true;
    return true;
}

void Distortion::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    apply(index);
}

void Distortion::applyGains()
{
    const float d = getParameter(Drive);
    const float h = getParameter(Headroom);
    const float o = getParameter(Output);
    const float c = 2.3f * (h - 1.0f);
    m_ramps[PreGain].target = std::exp(6.9f * d * d - c);
    m_ramps[PostGain].target = std::exp(c) * 2.0f * o * o + 0.00001f;
}

void Distortion::apply(int index)
{
    const float x = getParameter(index);
    switch (index) {
    case Mode: m_ramps[ModeAmount].target = x; break;
    case PreShape: m_ramps[Shape].target = x; break;
    case Drive:
    case Headroom:
    case Output: applyGains(); break;
    case Bias: m_ramps[BiasLevel].target = 1e-8f - 0.25f * x; break;
    case HighCut: {
        const float k = k7ShapeParameter(colHighCutType.toValue(x) * sampleRateReciprocal);
        m_ramps[HighCutCoefficient].target = x > 0.75f ? k + (x - 0.75f) * 4.0f * (1.5f - k) : k;
        break;
    }
    case Stereo: m_stereo = colourStep(colOnOffType, x) != 0; break;
    case Mix: m_ramps[MixLevel].target = x * x; break;
    default: return;
    }
    m_rampFlag.raise();
}

// Steps 2 to 8 of one channel: pre-filter, shaping, rider, clip, bend, DC
// and high cut; answers the channel's output low-pass state.
inline float Distortion::shapeOne(Channel& c, float source, const float* v, bool modeActive) const
{
    const float t = source - c.s1 + 1e-8f;
    c.s1 += m_preFilter * (t - c.s2);
    c.s2 += m_preFilter * c.s1;
    float w = v[BiasLevel] + v[PreGain] * (t + v[Shape] * (c.s1 + c.s2 - t) - 0.5f * c.s2);
    c.rider += m_riderRate * (0.5f + m_slopeWeight * std::fabs(w - c.previousShaped) - c.rider);
    c.previousShaped = w;
    if (c.rider > 1.0f)
        w /= c.rider;
    float y = c.clip.process(w);
    if (modeActive)
        y = distortionBend(y, kDistortionModeScale * v[ModeAmount]);
    c.dc += m_dcRate * (y - c.dc);
    const float z = v[PostGain] * (y - c.dc);
    c.out += v[HighCutCoefficient] * (z - c.out);
    return c.out;
}

void Distortion::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    // A pending change is played out even into silence.
    if (m_rampFlag.pending())
        tailCountdown = tailLength;
    if (k7BeginEffectBlock(*this, f, frames) == K7EffectBlock::Silent)
        return;

    const bool modeActive = m_ramps[ModeAmount].target.get() + m_ramps[ModeAmount].current != 0.0f;
    if (m_reseed) {
        m_reseed = false;
        K7Ramp& bias = m_ramps[BiasLevel];
        bias.current = bias.target;
        const float b = bias.current;
        float dc = b;
        if (modeActive) {
            const float m = kDistortionModeScale * m_ramps[ModeAmount].current;
            const float u = b + m * b * b * b * (0.5f * b * b - 0.1f);
            dc = u * (1.0f + 0.006f * m);
        }
        for (Channel& c : m_channels) {
            c.clip.last = b;
            c.dc = dc;
        }
    }
    bool ramping = false;
    if (m_rampFlag.take()) {
        for (K7Ramp& r : m_ramps)
            ramping |= r.begin(smoothingStep);
        K7Ramp& pre = m_ramps[PreGain];
        if (std::fabs(pre.current - pre.target.get()) < kDistortionPreGainSnap * pre.target.get())
            pre.snap();
        if (ramping)
            m_rampFlag.raise();
    }

    float v[RampCount];
    float dv[RampCount];
    for (int r = 0; r < RampCount; ++r) {
        v[r] = m_ramps[r].current;
        dv[r] = m_ramps[r].increment;
    }
    const bool stereo = m_stereo.get();
    const float* inL = in[0] + offset;
    const float* inR = in[1] + offset;
    float* outL = out[0] + offset;
    float* outR = out[1] + offset;
    // The states in locals: as members the output pointers might alias
    // them, and every sample would store and load them again.
    Channel left = m_channels[0];
    Channel right = m_channels[1];
    for (int i = 0; i < frames; ++i) {
        if (ramping) {
            for (int r = 0; r < RampCount; ++r)
                v[r] += dv[r];
        }
        const float l = inL[i];
        const float rIn = inR[i];
        const float source = stereo ? l : (l + rIn) * 0.5f;
        const float wetL = shapeOne(left, source, v, modeActive);
        const float wetR = stereo ? shapeOne(right, rIn, v, modeActive) : wetL;
        outL[i] = l + v[MixLevel] * (wetL - l);
        outR[i] = rIn + v[MixLevel] * (wetR - rIn);
    }
    if (ramping) {
        for (int r = 0; r < RampCount; ++r)
            m_ramps[r].current = v[r];
    }
    m_channels[0] = left;
    m_channels[1] = right;
    if (!stereo) {
        // Switching Stereo on starts the right side from rest.
        Channel& rest = m_channels[1];
        const ClipStage clip = rest.clip;
        rest = Channel();
        rest.clip = clip;
        rest.dc = m_ramps[BiasLevel].target;
    }
}
