#include "dynamics/ZaxoCompressor.h"

#include "common/EffectContract.h"
#include "dynamics/DynamicsParameterTypes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

constexpr ParameterDescriptor kZaxoParameters[] = {
    {0, "Threshold", 0, 0.8f, "Threshold", &dynZaxoThresholdType, nullptr, 0},
    {1, "Ratio", 0, 0.75f, "Ratio", &dynZaxoRatioType, nullptr, 0},
    {2, "Knee", 0, 0.5f, "Knee", &dynZaxoDecibelType, nullptr, 0},
    {3, "Attack", 0, 0.5f, "Attack", &dynZaxoAttackType, nullptr, 0},
    {4, "Release", 0, 0.5f, "Release", &dynZaxoReleaseType, nullptr, 0},
    {5, "Output", 0, 0.5f, "Output", &dynZaxoDecibelType, nullptr, 0},
};
static_assert(sizeof(kZaxoParameters) / sizeof(kZaxoParameters[0]) == ZaxoCompressor::ParameterCount,
              "one row per parameter");

constexpr float kZaxoDecibelsPerUnit = 6.0206f; // dB of amplitude per log2 unit
// Added to every curve target, so that the glide toward a target of 0 never
// ends in denormal numbers.
constexpr float kZaxoTargetOffset = 1e-14f;
// Where the envelope starts (-20 dB): an onset meets some reduction at once.
constexpr float kZaxoStartEnvelope = 0.1f;
// Keeps the envelope off zero.
constexpr float kZaxoDenormalOffset = 1e-10f;
// The glide: a step every 8 samples of 265 / fs of the remaining distance,
// about 30 ms to 1/e.
constexpr int kZaxoSmoothingPeriod = 8;
constexpr float kZaxoSmoothingRate = 265.0f;
// The meter: 1 + 0.15 m, so 40 dB of reduction (6.64 units) reads 0.
constexpr float kZaxoMeterScale = 0.15f;
// Both time constants reach 90 % of a step in their time: ln 0.1.
constexpr float kZaxoLn01 = -2.3025851f;

float zaxoCoefficient(float seconds, float fs)
{
    return kZaxoLn01 / (kZaxoLn01 - seconds * fs);
}

// log2(k / 4096) for k = 1 ... 4096, with -10 (-60 dB) standing in for
// log2 0: built once, shared by every instance.
struct ZaxoLogTable
{
    float values[ZaxoCompressor::LogTableSteps + 1];
    ZaxoLogTable()
    {
        values[0] = -10.0f;
        for (int k = 1; k <= ZaxoCompressor::LogTableSteps; ++k)
            values[k] = float(std::log2(double(k) / ZaxoCompressor::LogTableSteps));
    }
};

const float* zaxoLogTable()
{
    static const ZaxoLogTable table;
    return table.values;
}

} // namespace

ZaxoCompressor::ZaxoCompressor(qel::INode* parent, qvStreamInfo* streamInfo)
    : K7Effect(parent, streamInfo), m_log(zaxoLogTable())
{
    initParameters(kZaxoParameters, ParameterCount, ParameterCount);
    ZaxoCompressor::prepare(streamInfo);
}

ZaxoCompressor::~ZaxoCompressor() = default;

bool ZaxoCompressor::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    const float fs = sampleRate;
    m_countdown = 1; // the first sample takes a smoothing step
    m_smoothing = kZaxoSmoothingRate / fs;
    m_envelope = kZaxoStartEnvelope;
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    snapSmoothed();
    m_meter.reset(1.0f, 1.0f);
    return true;
}

void ZaxoCompressor::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    apply(index);
}

void ZaxoCompressor::apply(int index)
{
    const float fs = sampleRate;
    switch (index) {
    case Threshold:
    case Ratio:
        applyCurve();
        applyMakeUp();
        break;
    case Knee: applyCurve(); break;
    case Output: applyMakeUp(); break;
    case Attack: m_attackCoefficient = zaxoCoefficient(dynZaxoAttackType.toValue(getParameter(Attack)), fs); break;
    case Release: m_releaseCoefficient = zaxoCoefficient(dynZaxoReleaseType.toValue(getParameter(Release)), fs); break;
    default: break;
    }
}

void ZaxoCompressor::applyMakeUp()
{
    // 0.4 log2(o^2 + 0.00233) + 3.5: about 0 at o = 0, 2.7 units (16 dB)
    // at the middle, 3.5 units (21 dB) at the top.
    const float o = getParameter(Output);
    m_targets[MakeUp] = 0.4f * std::log2(o * o + 0.00233f + 1e-14f) + 3.5f + kZaxoTargetOffset;
}

void ZaxoCompressor::applyCurve()
{
    const float th = -60.0f * getParameter(Threshold) / kZaxoDecibelsPerUnit;
    const float r = 1.0f / (1.0f - 0.99f * getParameter(Ratio));
    const float k = 30.0f * getParameter(Knee) / kZaxoDecibelsPerUnit;
    const float lo = th - 0.5f * k;
    const float hi = th + 0.5f * k;
    const float slope = 1.0f - 1.0f / r; // the reduction per unit above the threshold
    const float c = k == 0.0f ? 0.0f : slope / (2.0f * k);
    const float values[SmoothedCount] = {
        0.0f, // the make-up is applyMakeUp's
        lo, hi - lo,
        0.0f, 0.0f, 0.0f,
        // Across the knee, l measured back from its end: -c (l + K)^2.
        -c, -2.0f * c * k, -c * k * k,
        // Above it: (1/R - 1) l + (1 - 1/R)(Th - hi), l from the knee's end.
        0.0f, -slope, slope * (th - hi),
    };
    for (int i = KneeStart; i < SmoothedCount; ++i)
        m_targets[i] = values[i] + kZaxoTargetOffset;
}

void ZaxoCompressor::snapSmoothed()
{
    for (int i = 0; i < SmoothedCount; ++i)
        m_current[i] = m_targets[i];
}

// log2 of the envelope from the table, interpolated. Above 1 (input over
// full scale) the envelope is split into a power of two and a part in
// (0.5, 1], so louder input reads its true level instead of running off the
// end of the table.
inline float ZaxoCompressor::level(float envelope) const
{
    float octaves = 0.0f;
    if (envelope > 1.0f) {
        uint32_t bits;
        std::memcpy(&bits, &envelope, sizeof bits);
        const int exponent = int((bits >> 23) & 0xFFu) - 126; // envelope = part x 2^exponent
        bits = (bits & 0x807FFFFFu) | (126u << 23);
        std::memcpy(&envelope, &bits, sizeof envelope);
        octaves = float(exponent);
    }
    const float x = envelope * 4095.999f;
    const int j = x < 4095.0f ? int(x) : 4095;
    return octaves + m_log[j] + (m_log[j + 1] - m_log[j]) * (x - float(j));
}

void ZaxoCompressor::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    if (k7BeginEffectBlock(*this, f, frames) == K7EffectBlock::Silent) {
        // The envelope starts over where prepare starts it: from 0 the
        // first samples of the next onset would pass with the whole make-up
        // and no reduction. All twelve curve values land on their targets
        // together: a curve whose knee has moved but whose segments have
        // not would have a step in it.
        m_envelope = kZaxoStartEnvelope;
        snapSmoothed();
        m_meter.set(1.0f);
        return;
    }

    float target[SmoothedCount];
    for (int i = 0; i < SmoothedCount; ++i)
        target[i] = m_targets[i];
    const float attack = m_attackCoefficient;
    const float release = m_releaseCoefficient;
    float* cur = m_current;
    float envelope = m_envelope;
    int countdown = m_countdown;
    float deepest = 0.0f;
    const float* inL = in[0] + offset;
    const float* inR = in[1] + offset;
    float* outL = out[0] + offset;
    float* outR = out[1] + offset;
    for (int i = 0; i < frames; ++i) {
        if (--countdown <= 0) {
            countdown = kZaxoSmoothingPeriod;
            for (int k = 0; k < SmoothedCount; ++k)
                cur[k] -= (cur[k] - target[k]) * m_smoothing;
        }
        const float l = inL[i];
        const float r = inR[i];
        const float peak = std::max(std::fabs(l), std::fabs(r)) + kZaxoDenormalOffset;
        if (peak >= envelope)
            envelope += attack * (peak - envelope);
        else
            envelope -= release * envelope;
        const float lv = level(envelope);
        float x = lv - cur[KneeStart];
        int segment = Below0;
        if (x >= 0.0f) {
            x -= cur[KneeWidth];
            segment = x < 0.0f ? Across0 : Above0;
        }
        const float m = (cur[segment] * x + cur[segment + 1]) * x + cur[segment + 2];
        deepest = std::min(deepest, m);
        const float gain = std::exp2(m + cur[MakeUp]);
        outL[i] = l * gain;
        outR[i] = r * gain;
    }
    m_envelope = envelope;
    m_countdown = countdown;
    m_meter.lower(std::max(0.0f, std::min(1.0f, 1.0f + kZaxoMeterScale * deepest)));
}

const void* ZaxoCompressor::getData(int id, int& length)
{
    if (id == MeterData) {
        length = int(sizeof(float));
        return m_meter.read();
    }
    return K7Effect::getData(id, length);
}
