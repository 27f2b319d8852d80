#include "colour/TubeDrive.h"

#include "colour/ColourParameterTypes.h"
#include "common/EffectParameterTypes.h"

#include <algorithm>
#include <cmath>
#include <xmmintrin.h>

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
    // more in magnitude becomes 2), without a branch: std::min and std::max
    // compiled to compares and jumps, which noise mispredicts. maxss(-2, c)
    // and minss(2, c) are exactly std::max(c, -2) and std::min(c, 2), NaN
    // included (both answer their second operand when unordered).
    c = _mm_cvtss_f32(_mm_min_ss(_mm_set_ss(2.0f), _mm_max_ss(_mm_set_ss(-2.0f), _mm_set_ss(c))));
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

    // Both channels in one loop: each channel's three recursions are short,
    // and side by side their chains overlap.
    float v[RampCount];
    for (int r = 0; r < RampCount; ++r)
        v[r] = m_ramps[r].current;
    const float dcRate = m_dcRate;
    const float* xL = in[0] + offset;
    const float* xR = in[1] + offset;
    float* yL = out[0] + offset;
    float* yR = out[1] + offset;
    float emphasis[2] = {m_channels[0].emphasis, m_channels[1].emphasis};
    float dc[2] = {m_channels[0].dc, m_channels[1].dc};
    float lowPass[2] = {m_channels[0].lowPass, m_channels[1].lowPass};
    for (int i = 0; i < frames; ++i) {
        const float x[2] = {xL[i], xR[i]};
        float y[2];
        for (int ch = 0; ch < 2; ++ch) {
            const float b = x[ch] + 1e-8f;
            emphasis[ch] += v[Emphasis] * (b - emphasis[ch]);
            const float s = saturate(v[PreGain] * (b + 3.0f * (b - emphasis[ch])) - kTubeBias);
            dc[ch] += dcRate * (s - dc[ch]);
            const float d = (s - dc[ch]) * v[PostGain];
            lowPass[ch] += v[OutputFilter] * (d - lowPass[ch]);
            y[ch] = d - 0.75f * (d - lowPass[ch]);
        }
        yL[i] = y[0];
        yR[i] = y[1];
        if (ramping) {
            for (int r = 0; r < RampCount; ++r)
                v[r] += m_ramps[r].increment;
        }
    }
    for (int ch = 0; ch < 2; ++ch) {
        m_channels[ch].emphasis = emphasis[ch];
        m_channels[ch].dc = dc[ch];
        m_channels[ch].lowPass = lowPass[ch];
    }
    if (ramping) {
        for (int r = 0; r < RampCount; ++r)
            m_ramps[r].current = v[r];
    }
}
