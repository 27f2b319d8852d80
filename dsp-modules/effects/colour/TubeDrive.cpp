#include "colour/TubeDrive.h"

#include "colour/ColourParameterTypes.h"
#include "common/EffectParameterTypes.h"

#include <cmath>
#include <algorithm>

namespace {

constexpr ParameterDescriptor kTubeDriveParameters[] = {
    {0, "Drive", 0, 0.0f, "Drive", &colPercentType, nullptr, 0},
    {1, "Headroom", 0, 0.5f, "Headroom", &colTubeHeadroomType, nullptr, 0},
    {2, "Saturation", 0, 0.5f, "Saturation", &colPercentType, nullptr, 0},
    {3, "Output", 0, 0.5f, "Output", &k7OutputGainType, nullptr, 0},
};
static_assert(sizeof(kTubeDriveParameters) / sizeof(kTubeDriveParameters[0]) == TubeDrive::ParameterCount,
              "one row per parameter");

// The stage's grid bias: a zero input sits off centre, so the clip is
// asymmetric.
constexpr float kTubeBias = 0.22f;
// The output stage's gain scale: post-gain = g x level x kTubeScale / H.
constexpr float kTubeScale = 6.66667f;

} // namespace

TubeDrive::TubeDrive(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    initParameters(kTubeDriveParameters, ParameterCount, ParameterCount);
    TubeDrive::prepare(streamInfo);
}

TubeDrive::~TubeDrive() = default;

bool TubeDrive::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    for (Channel& c : m_channels)
        c = Channel();
    m_dcRate = 250.0f * sampleRateReciprocal;
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    for (K7Ramp& r : m_ramps)
        r.snap();
    return true;
}

void TubeDrive::setParameter(int index, float value)
{
    if (value != getParameter(index))
        qvDSP::setParameter(index, value);
    apply(index);
}

void TubeDrive::applyDrive()
{
    const float h = m_headroom.get();
    if (!(h > 0.0f))
        return;
    const float x = getParameter(Drive);
    const float d = x * x * x + 0.5f * x;
    const float f = d + 0.072f;
    const float g = f < 0.1f ? 0.15f / f : 0.5f - std::log10(f);
    m_ramps[PreGain].target = (0.072f + 2.0f * (f - 0.072f) * getParameter(Headroom)) * h;
    m_ramps[PostGain].target = g * std::exp(4.6f * (getParameter(Output) - 0.5f)) * kTubeScale / h;
}

void TubeDrive::apply(int index)
{
    const float x = getParameter(index);
    switch (index) {
    case Headroom:
        m_headroom = 24.0f * std::exp(2.0f - 4.0f * x);
        applyDrive();
        break;
    case Drive:
    case Output: applyDrive(); break;
    case Saturation: {
        const float k = k7ShapeParameter(std::exp(9.9f - 4.38f * x) * sampleRateReciprocal);
        m_ramps[Emphasis].target = k;
        m_ramps[OutputFilter].target = k * (k * k * k * k - 0.862f * k * k * k + 0.4452f * k * k + 0.1599f * k + 0.25f);
        break;
    }
    default: break;
    }
}

float TubeDrive::saturate(float c)
{
    // Limited to +-2 (as a test of the exponent would: every value of 2 or
    // more in magnitude becomes 2), without a branch.
    c = std::min(std::max(c, -2.0f), 2.0f);
    const float c2 = c * c;
    return c + (0.002914f * c2 - 0.1025f) * c2 * c;
}

void TubeDrive::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    if (k7BeginEffectBlock(*this, f, frames) == K7EffectBlock::Silent) {
        for (Channel& c : m_channels)
            c.dc = RestLevel;
        for (K7Ramp& r : m_ramps)
            r.snap();
        return;
    }
    bool ramping = false;
    for (K7Ramp& r : m_ramps)
        ramping |= r.begin(smoothingStep);

    for (int ch = 0; ch < 2; ++ch) {
        Channel& c = m_channels[ch];
        float v[RampCount];
        for (int r = 0; r < RampCount; ++r)
            v[r] = m_ramps[r].current;
        const float* x = in[ch] + offset;
        float* y = out[ch] + offset;
        float emphasis = c.emphasis, dc = c.dc, lowPass = c.lowPass;
        for (int i = 0; i < frames; ++i) {
            const float b = x[i] + 1e-8f;
            emphasis += v[Emphasis] * (b - emphasis);
            const float s = saturate(v[PreGain] * (b + 3.0f * (b - emphasis)) - kTubeBias);
            dc += m_dcRate * (s - dc);
            const float d = (s - dc) * v[PostGain];
            lowPass += v[OutputFilter] * (d - lowPass);
            y[i] = d - 0.75f * (d - lowPass);
            if (ramping) {
                for (int r = 0; r < RampCount; ++r)
                    v[r] += m_ramps[r].increment;
            }
        }
        c.emphasis = emphasis;
        c.dc = dc;
        c.lowPass = lowPass;
        if (ch == 1 && ramping) {
            for (int r = 0; r < RampCount; ++r)
                m_ramps[r].current = v[r];
        }
    }
}
