#include "panning/ChannelRouter.h"

#include "panning/PanningCommon.h"
#include "panning/PanningParameterTypes.h"

namespace {

constexpr ParameterDescriptor kChannelRouterParameters[] = {
    {0, "OutL", 0, 0.166667f, "Left", &panSourceType, nullptr, 0},
    {1, "OutR", 0, 0.333333f, "Right", &panSourceType, nullptr, 0},
    {2, "OutLs", 0, 0.5f, "Left Surround", &panSourceType, nullptr, 0},
    {3, "OutRs", 0, 0.666667f, "Right Surround", &panSourceType, nullptr, 0},
    {4, "OutC", 0, 0.833333f, "Center", &panSourceType, nullptr, 0},
    {5, "OutLFE", 0, 1.0f, "LFE", &panSourceType, nullptr, 0},
};
static_assert(sizeof(kChannelRouterParameters) / sizeof(kChannelRouterParameters[0])
                  == ChannelRouter::ParameterCount,
              "one row per parameter");

// The presence bit each output sets when its source carries signal.
constexpr unsigned kOutputPresence[panning::kFiveOneChannels] = {
    0, 0, panning::SurroundPair, panning::SurroundPair, panning::Centre, panning::Lfe,
};

// Whether input channel c (engine order) carries signal by the incoming bits:
// the stereo pair always does.
bool routerCarries(int c, unsigned flags)
{
    switch (c) {
    case K7Surround::Ls:
    case K7Surround::Rs: return (flags & panning::SurroundPair) != 0;
    case K7Surround::C: return (flags & panning::Centre) != 0;
    case K7Surround::LFE: return (flags & panning::Lfe) != 0;
    default: return true;
    }
}

} // namespace

ChannelRouter::ChannelRouter(qel::INode* parent, qvStreamInfo* streamInfo)
    : K7Effect(parent, streamInfo, K7EffectChannels::Layout)
{
    initParameters(kChannelRouterParameters, ParameterCount, ParameterCount);
    ChannelRouter::prepare(streamInfo);
}

ChannelRouter::~ChannelRouter() = default;

bool ChannelRouter::prepare(qvStreamInfo* info)
{
    // Off reads a constant 0, so there is no zero buffer to size; the
    // selections are read straight from the stored values at each block.
    return K7Effect::prepare(info);
}

void ChannelRouter::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    if (f & qelPlugin::InputSilent) {
        f |= qelPlugin::OutputSilent;
        return;
    }
    constexpr int n = panning::kFiveOneChannels;
    const float* source[n];
    float* target[n];
    unsigned presence = 0;
    for (int o = 0; o < n; ++o) {
        const int step = panSourceType.toStep(getParameter(o));
        const int c = step - 1;
        source[o] = step == Off || !in[c] ? nullptr : in[c] + offset;
        target[o] = out[o] ? out[o] + offset : nullptr;
        if (source[o] && routerCarries(c, f))
            presence |= kOutputPresence[o];
    }
    for (int i = 0; i < frames; ++i) {
        float v[n];
        for (int o = 0; o < n; ++o)
            v[o] = source[o] ? source[o][i] : 0.0f;
        for (int o = 0; o < n; ++o) {
            if (target[o])
                target[o][i] = v[o];
        }
    }
    f = (f & ~unsigned(panning::AllPresence)) | presence;
}
