/*
 * Mixes two inputs into two outputs through four signed gains. A parameter change recomputes the
 * two gains of its input as ramp targets and raises a flag. The next rendered block takes the
 * flag, sets the per-sample increments and raises it again while a gain is still moving. The
 * render loop works on local copies and stores the gains it reached, from which the following
 * block goes on.
 */
#include "panning/StereoPanTrim.h"

#include "panning/PanningCommon.h"
#include "panning/PanningParameterTypes.h"

namespace {

constexpr ParameterDescriptor kStereoPanTrimParameters[] = {
    {0, "LevelL", 0, 0.5f, "Left Level", &panTrimLevelType, nullptr, 0},
    {1, "PanL", 0, 0.0f, "Left Pan", &panPercentType, nullptr, 0},
    {2, "PhaseLL", 0, 0.0f, "L>L Phase", &panPhaseType, nullptr, 0},
    {3, "PhaseLR", 0, 0.0f, "L>R Phase", &panPhaseType, nullptr, 0},
    {4, "LevelR", 0, 0.5f, "Right Level", &panTrimLevelType, nullptr, 0},
    {5, "PanR", 0, 1.0f, "Right Pan", &panPercentType, nullptr, 0},
    {6, "PhaseRL", 0, 0.0f, "R>L Phase", &panPhaseType, nullptr, 0},
    {7, "PhaseRR", 0, 0.0f, "R>R Phase", &panPhaseType, nullptr, 0},
};
static_assert(sizeof(kStereoPanTrimParameters) / sizeof(kStereoPanTrimParameters[0])
                  == StereoPanTrim::ParameterCount,
              "one row per parameter");

// Per input group: level, pan and the two phase switches, four indices apart.
constexpr int kGroupSize = 4;

} // namespace

StereoPanTrim::StereoPanTrim(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    initParameters(kStereoPanTrimParameters, ParameterCount, ParameterCount);
    StereoPanTrim::prepare(streamInfo);
}

StereoPanTrim::~StereoPanTrim() = default;

bool StereoPanTrim::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    applyGroup(LevelL);
    applyGroup(LevelR);
    // Gains jump to their targets so that rendering does not start with a ramp; the flag that the
    // two groups have just raised is cleared last.
    for (K7Ramp& g : m_gain)
        g.snap();
    m_ramping.clear();
    return true;
}

void StereoPanTrim::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    if (isValidIndex(index))
        applyGroup(index < LevelR ? LevelL : LevelR);
}

// Relies on Path listing the left and right output of an input side by side. Level 1, pan 0.25 and
// an inverted right path give 3 to the left and -1 to the right.
void StereoPanTrim::applyGroup(int first)
{
    // 4 x level^2: 0.5 is unity, 1 is +12 dB.
    const float x = getParameter(first);
    const float level = 4.0f * x * x;
    const float pan = getParameter(first + 1);
    const float toLeft = panPhaseType.toStep(getParameter(first + 2)) ? -1.0f : 1.0f;
    const float toRight = panPhaseType.toStep(getParameter(first + 3)) ? -1.0f : 1.0f;
    const int path = first == LevelL ? LL : RL;
    m_gain[path].target = toLeft * level * (1.0f - pan);
    m_gain[path + 1].target = toRight * level * pan;
    // Raised after both targets, so that a block which took the flag midway is followed by one
    // that picks up the rest.
    m_ramping.raise();
    static_assert(LevelR - LevelL == kGroupSize, "two groups of four");
}

void StereoPanTrim::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    if (panning::beginMatrixBlock(*this, f, frames, m_ramping.pending()) == K7EffectBlock::Silent)
        return;
    if (m_ramping.take()) {
        bool moving = false;
        // begin stands before the || so that it runs for each gain; the other way round, the first
        // moving gain would keep the later ones from starting.
        for (K7Ramp& g : m_gain)
            moving = g.begin(smoothingStep) || moving;
        if (moving)
            m_ramping.raise();
    }
    const float* inL = in[0] + offset;
    const float* inR = in[1] + offset;
    float* outL = out[0] + offset;
    float* outR = out[1] + offset;
    float g[PathCount], d[PathCount];
    for (int p = 0; p < PathCount; ++p) {
        g[p] = m_gain[p].current;
        d[p] = m_gain[p].increment;
    }
    for (int i = 0; i < frames; ++i) {
        for (int p = 0; p < PathCount; ++p)
            g[p] += d[p];
        // Both inputs are read before either output is written, so the buffers may coincide.
        const float l = inL[i], r = inR[i];
        outL[i] = g[LL] * l + g[RL] * r;
        outR[i] = g[LR] * l + g[RR] * r;
    }
    for (int p = 0; p < PathCount; ++p)
        m_gain[p].current = g[p];
}
