#include "dynamics/SafetyLimiter.h"

#include "K7Engine/ParameterDescriptor.h"

#include "common/EffectContract.h"
#include "dynamics/DynamicsParameterTypes.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr ParameterDescriptor kSafetyLimiterParameters[] = {
    {0, "Attack", 0, 0.5f, "Attack", &dynAttack1Type, nullptr, 0},
    {1, "Release", 0, 0.75f, "Release", &dynTime10Type, nullptr, 0},
};
static_assert(sizeof(kSafetyLimiterParameters) / sizeof(kSafetyLimiterParameters[0])
                  == SafetyLimiter::ParameterCount,
              "one row per parameter");

// The left channel's peak counts 0.01 higher than it is.
constexpr float kSafetyLeftMargin = 0.01f;
// The envelope releases toward just under full scale, where the gain is 1.
constexpr float kSafetyRestingLevel = 0.99f;

} // namespace

SafetyLimiter::SafetyLimiter(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    initParameters(kSafetyLimiterParameters, ParameterCount, ParameterCount);
    SafetyLimiter::prepare(streamInfo);
}

SafetyLimiter::~SafetyLimiter() = default;

bool SafetyLimiter::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    const qvStreamInfo* stream = streamInfo();
    m_maxBlock = std::max(1, stream ? stream->getBlockSize() : 1024);
    m_held.resize(m_maxBlock, 0);
    m_envelope = 0.0f;
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    return true;
}

void SafetyLimiter::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    apply(index);
}

void SafetyLimiter::apply(int index)
{
    const float x = getParameter(index);
    const float fs = sampleRate;
    switch (index) {
    case Attack:
        // Under 1 % the hold is off: the gain falls only at the peak itself.
        m_holdCoefficient = x < 0.01f ? 0.0f : std::exp(-1.0f / (dynAttack1Type.toValue(x) * fs));
        break;
    case Release: m_releaseCoefficient = 1.0f - std::exp(-1.0f / (dynTime10Type.toValue(x) * fs)); break;
    default: break;
    }
}

void SafetyLimiter::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    if (!m_held.data)
        return;
    if (k7BeginEffectBlock(*this, f, frames) == K7EffectBlock::Silent) {
        m_envelope = 0.0f;
        return;
    }
    // The work buffer holds one prepared block: a longer block goes through
    // in pieces of that size, each with its own backward hold.
    for (int done = 0; done < frames; done += m_maxBlock)
        renderChunk(in, out, std::min(m_maxBlock, frames - done), offset + done);
}

void SafetyLimiter::renderChunk(float** in, float** out, int frames, int offset)
{
    const float* inL = in[0] + offset;
    const float* inR = in[1] + offset;
    float* outL = out[0] + offset;
    float* outR = out[1] + offset;
    float* held = m_held.data;
    const float hold = m_holdCoefficient;
    const float release = m_releaseCoefficient;

    float h = 0.0f;
    for (int i = frames - 1; i >= 0; --i) {
        const float p = std::max(std::fabs(inL[i]) + kSafetyLeftMargin, std::fabs(inR[i]));
        h = std::max(h * hold, p);
        held[i] = h;
    }

    float envelope = m_envelope;
    for (int i = 0; i < frames; ++i) {
        const float kept = held[i];
        if (kept > envelope) {
            envelope = kept;
        } else {
            // Released, but never under this sample's own peak: a release
            // faster than the peaks fall would let them through.
            envelope = std::max(kept, envelope + (kSafetyRestingLevel - envelope) * release);
        }
        if (envelope > 1.0f) {
            const float gain = 1.0f / envelope;
            outL[i] = inL[i] * gain;
            outR[i] = inR[i] * gain;
        } else {
            outL[i] = inL[i];
            outR[i] = inR[i];
        }
    }
    m_envelope = envelope;
}
