/*
 * Scales the six channels of a 5.1 signal and applies a width to the front and rear pairs, then
 * sends centre, LFE and rears to their own outputs or into left and right. A parameter change
 * stores the value, turns it into ramp targets or fold switches, and raises a flag. The next
 * audible block takes that flag, starts the ramps and steps the gains on every frame. Preparation
 * uses the same path but snaps the ramps, so playback does not start with a glide.
 */
#include "panning/SurroundDownmix.h"

#include "common/EffectParameterTypes.h"
#include "panning/PanningCommon.h"
#include "panning/PanningParameterTypes.h"

#include <cmath>

namespace {

// Row order must follow the Parameter enum, because apply reads values by enum index. The
// assertion below compares only the number of rows, so two swapped rows would still compile.
constexpr ParameterDescriptor kSurroundDownmixParameters[] = {
    {0, "LevelL", 0, 1.0f, "Front Left Level", &panDownmixLevelType, nullptr, 0},
    {1, "LevelR", 0, 1.0f, "Front Right Level", &panDownmixLevelType, nullptr, 0},
    {2, "WidthLR", 0, 0.5f, "Front Width", &panWidthType, nullptr, 0},
    {3, "LevelLs", 0, 1.0f, "Rear Left Level", &panDownmixLevelType, nullptr, 0},
    {4, "LevelRs", 0, 1.0f, "Rear Right Level", &panDownmixLevelType, nullptr, 0},
    {5, "WidthLsRs", 0, 0.5f, "Rear Width", &panWidthType, nullptr, 0},
    {6, "DownmixLsRs", 0, 1.0f, "Rear Downmix", &panOnOffType, "Mix Ls,Rs into L,R", 0},
    {7, "LevelC", 0, 0.708f, "Center Level", &panDownmixLevelType, nullptr, 0},
    // The label ends with a space, as stored patches and hosts know it.
    {8, "DownmixC", 0, 1.0f, "Center Downmix ", &panOnOffType, "Mix C into L,R", 0},
    {9, "LevelLFE", 0, 0.316f, "LFE Level", &panDownmixLevelType, nullptr, 0},
    {10, "DownmixLFE", 0, 1.0f, "LFE Downmix", &panOnOffType, "Mix LFE into L,R", 0},
    {11, "Output", 0, 0.5f, "Output", &k7OutputGainType, nullptr, 0},
};
static_assert(sizeof(kSurroundDownmixParameters) / sizeof(kSurroundDownmixParameters[0])
                  == SurroundDownmix::ParameterCount,
              "one row per parameter");

// ln(10) x 2: the Output value 0..1 spans -20 ... +20 dB of amplitude.
constexpr float kOutputSpan = 4.605f;

} // namespace

SurroundDownmix::SurroundDownmix(qel::INode* parent, qvStreamInfo* streamInfo)
    : K7Effect(parent, streamInfo, K7EffectChannels::Layout)
{
    // The table has to be in place first, since prepare reads every parameter to derive its
    // targets.
    initParameters(kSurroundDownmixParameters, ParameterCount, ParameterCount);
    SurroundDownmix::prepare(streamInfo);
}

SurroundDownmix::~SurroundDownmix() = default;

bool SurroundDownmix::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    for (K7Ramp& r : m_ramp)
        r.snap();
    // Each apply above raised the flag. With the ramps already snapped there is nothing left to
    // start, so it is cleared last.
    m_ramping.clear();
    return true;
}

void SurroundDownmix::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    apply(index);
}

void SurroundDownmix::apply(int index)
{
    // Each channel gain is its level squared times the output factor.
    struct LevelOf
    {
        Parameter parameter;
        Ramped gain;
    };
    static constexpr LevelOf kLevels[] = {{LevelL, GainL},   {LevelR, GainR}, {LevelLs, GainLs},
                                          {LevelRs, GainRs}, {LevelC, GainC}, {LevelLFE, GainLfe}};
    // Worked values: Output 0.5 gives exp(0) = 1, Output 1 gives exp(2.3025), about 10, and Output
    // 0 gives about 0.1.
    const float output = std::exp((getParameter(Output) - 0.5f) * kOutputSpan);
    auto level = [&](const LevelOf& l) {
        const float x = getParameter(l.parameter);
        // Squaring gives finer control at low levels: the default centre level 0.708 becomes about
        // 0.5 (-6 dB), and the default LFE level 0.316 becomes about 0.1 (-20 dB).
        m_ramp[l.gain].target = x * x * output;
    };
    switch (index) {
    // The factor runs from 0.5 at width 0 through 0 at the middle, where the pair is unchanged, to
    // -0.5 at full width.
    case WidthLR: m_ramp[WidthFront].target = 0.5f - getParameter(WidthLR); break;
    case WidthLsRs: m_ramp[WidthRear].target = 0.5f - getParameter(WidthLsRs); break;
    case DownmixLsRs: m_foldRear = getParameter(index) >= 0.5f; break;
    case DownmixC: m_foldCentre = getParameter(index) >= 0.5f; break;
    case DownmixLFE: m_foldLfe = getParameter(index) >= 0.5f; break;
    // The output factor is part of all six channel gains, so a change here recomputes each of
    // them.
    case Output:
        for (const LevelOf& l : kLevels)
            level(l);
        break;
    default:
        for (const LevelOf& l : kLevels) {
            if (l.parameter == index)
                level(l);
        }
        break;
    }
    m_ramping.raise();
}

void SurroundDownmix::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    // Silence is decided before any channel is looked at: a silent block
    // touches nothing.
    if (panning::beginMatrixBlock(*this, f, frames, m_ramping.pending()) == K7EffectBlock::Silent)
        return;
    // Checked before the ramp flag is taken, so a block that returns here leaves a pending change
    // for the next one.
    for (int c = 0; c < panning::kFiveOneChannels; ++c) {
        if (!in[c] || !out[c])
            return;
    }
    if (m_ramping.take()) {
        bool moving = false;
        // begin stands left of the || on purpose: the other way round, short-circuiting would skip
        // the remaining ramps after the first one that moves.
        for (K7Ramp& r : m_ramp)
            moving = r.begin(smoothingStep) || moving;
        // Raised again so that the next block continues or ends the ramps; otherwise the old
        // increments would keep being added.
        if (moving)
            m_ramping.raise();
    }
    float g[RampedCount], d[RampedCount];
    for (int k = 0; k < RampedCount; ++k) {
        g[k] = m_ramp[k].current;
        d[k] = m_ramp[k].increment;
    }
    // Read once per block, so a switch changed meanwhile cannot alter the routing halfway through
    // the frames.
    const bool foldRear = m_foldRear.get(), foldCentre = m_foldCentre.get(), foldLfe = m_foldLfe.get();
    float* x[panning::kFiveOneChannels];
    float* y[panning::kFiveOneChannels];
    for (int c = 0; c < panning::kFiveOneChannels; ++c) {
        x[c] = in[c] + offset;
        y[c] = out[c] + offset;
    }
    using S = K7Surround;
    for (int i = 0; i < frames; ++i) {
        for (int k = 0; k < RampedCount; ++k)
            g[k] += d[k];
        const float l = x[S::L][i], r = x[S::R][i], ls = x[S::Ls][i], rs = x[S::Rs][i];
        const float c = g[GainC] * x[S::C][i];
        const float e = g[GainLfe] * x[S::LFE][i];
        float add = 0.0f;
        if (foldCentre) {
            y[S::C][i] = 0.0f;
            add = c;
        } else {
            y[S::C][i] = c;
        }
        if (foldLfe) {
            y[S::LFE][i] = 0.0f;
            add += e;
        } else {
            y[S::LFE][i] = e;
        }
        // Example with l = 1, r = 0: a factor of 0.5 gives front = -0.5 and both sides become 0.5,
        // which is mono. A factor of -0.5 gives 1.5 and -0.5. Width acts before the channel
        // levels, so unequal levels do not disturb it.
        const float front = g[WidthFront] * (r - l);
        float outL = add + g[GainL] * (l + front);
        float outR = add + g[GainR] * (r - front);
        const float rear = g[WidthRear] * (rs - ls);
        const float sl = g[GainLs] * (ls + rear);
        const float sr = g[GainRs] * (rs - rear);
        if (foldRear) {
            outL += sl;
            outR += sr;
        } else {
            y[S::Ls][i] = sl;
            y[S::Rs][i] = sr;
        }
        y[S::L][i] = outL;
        y[S::R][i] = outR;
    }
    for (int k = 0; k < RampedCount; ++k)
        m_ramp[k].current = g[k];
    if (foldLfe)
        f &= ~unsigned(panning::Lfe);
    if (foldCentre)
        f &= ~unsigned(panning::Centre);
    if (foldRear) {
        f &= ~unsigned(panning::SurroundPair);
        // The rear outputs may share memory with the rear inputs, so they are cleared only once
        // the loop has read every frame.
        k7ZeroFloats(y[S::Ls], frames);
        k7ZeroFloats(y[S::Rs], frames);
    }
}
