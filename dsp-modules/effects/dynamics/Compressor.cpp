#include "dynamics/Compressor.h"

#include "common/EffectContract.h"
#include "common/EffectParameterTypes.h"
#include "dynamics/DynamicsParameterTypes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

constexpr ParameterDescriptor kCompressorParameters[] = {
    {0, "Mode", 0, 0.0f, "Mode", &dynCompressorModeType, nullptr, ParameterDescriptor::StructureFlags},
    {1, "Knee", 0, 0.5f, "Knee", &dynKneeType, nullptr, 0},
    {2, "Threshold", 0, 0.5f, "Threshold", &dynThreshold40Type, nullptr, 0},
    {3, "Ratio", 0, 0.505f, "Ratio", &dynCompressorRatioType, nullptr, 0},
    {4, "Attack", 0, 0.5f, "Attack", &dynCompressorAttackType, nullptr, 0},
    {5, "Release", 0, 0.5f, "Release", &dynRelease10Type, nullptr, 0},
    {6, "LowSens", 0, 0.5f, "Low Sens", &dynSensitivityType, nullptr, 0},
    {7, "HighSens", 0, 0.5f, "High Sens", &dynSensitivityType, nullptr, 0},
    {8, "Output", 0, 0.5f, "Output", &k7OutputGainType, nullptr, 0},
    {9, "Punch", 0, 0.5f, "Punch", &dynPercentType, nullptr, 0},
    {10, "Adapt", 0, 0.0f, "Adapt", &dynPercentType, nullptr, 0},
    {11, "AdaptRate", 0, 0.33f, "Adapt Rate", &dynPercentType, nullptr, 0},
};
static_assert(sizeof(kCompressorParameters) / sizeof(kCompressorParameters[0])
                  == Compressor::ParameterCount,
              "one row per parameter");

// Output level (dB) of each knee shape at the input levels -18, -15, ...
// +30 dB around the threshold. Row 0 is the softest knee, row 2 a hard knee
// at 0 dB; rows 3 and 4 fold back above the threshold, row 4 rising again
// toward the input at high levels.
constexpr float kCompressorKnees[5][Compressor::CurvePoints] = {
    {-18, -15.5f, -13.1f, -11.1f, -9, -7.3f, -5.6f, -4.2f, -3, -2, -1.3f, -0.7f, -0.4f, -0.2f, 0, 0, 0},
    {-18, -15, -12, -9, -6.3f, -4.2f, -2.7f, -1.4f, -0.6f, -0.2f, 0, 0, 0, 0, 0, 0, 0},
    {-18, -15, -12, -9, -6, -3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {-18, -15, -12, -9, -6, -3, 0, 2.2f, 3.2f, 3, 2.1f, 1.2f, 0.7f, 0.3f, 0.2f, 0, 0},
    {-18, -15, -12, -9, -6, -3, 0, 1.8f, 2.5f, 2.5f, 2.2f, 2.8f, 4.1f, 6.3f, 9, 12, 15},
};
constexpr float kCompressorLowestLevel = -18.0f; // dB of the first curve point
constexpr float kCompressorLevelStep = 3.0f;     // dB between curve points

// ln 10^4: the threshold factor spans four decades of detector power.
constexpr float kCompressorThresholdSpan = 9.21034f;
// The side chain counts as switched on above this total shelf gain.
constexpr float kCompressorSideChainOn = 0.05f;

// The detector level as a gain-table position: entry i sits at X = 2^(i+1).
// For X in [2^(i+1), 2^(i+2)) the exponent bits give i and the mantissa
// m in [1, 2) gives w = 2 - m, 1 at the lower entry and 0 at the upper one;
// the gain is interpolated quadratically between the two. No logarithm.
inline float compressorTableGain(const K7Relaxed<float>* table, float x)
{
    if (!(x > 2.0f))
        return 1.0f;
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    int i = int((bits >> 23) & 0xFFu) - 128; // floor(log2 x) - 1
    if (i > Compressor::GainTableSize - 2)
        i = Compressor::GainTableSize - 2;
    const uint32_t mantissaBits = (bits & 0x007FFFFFu) | 0x3F800000u;
    float mantissa;
    std::memcpy(&mantissa, &mantissaBits, sizeof mantissa);
    const float w = 2.0f - mantissa;
    const float lower = table[i];
    const float upper = table[i + 1];
    return upper + 0.5f * w * (w + 1.0f) * (lower - upper);
}

// 1 - e^(-rate / fs): the one-pole coefficient of a rate given per second.
inline float compressorCoefficient(float perSecond, float fs)
{
    return 1.0f - std::exp(-perSecond / fs);
}

} // namespace

struct Compressor::Settings
{
    float detector, threshold, attack, release, punch, adaptRate, adapt;
    float lowGain, highGain, lowCoefficient, highCoefficient, output;
};

Compressor::Compressor(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    initParameters(kCompressorParameters, AutomatableCount, ParameterCount);
    rebuildGainTable();
    m_meter.reset(DynGainMeter::Unread, 1.0f);
    Compressor::prepare(streamInfo);
}

Compressor::~Compressor() = default;

bool Compressor::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    for (int c = 0; c < 2; ++c)
        m_low[c] = m_high[c] = 0.0f;
    // Every derived value for the new rate. Mode's Punch and Adapt presets
    // are not written again: they stand in the stored values already, and
    // writing them would undo the user's own Punch and Adapt at every
    // format change.
    for (int i = 0; i < ParameterCount; ++i) {
        if (i != Knee) // Ratio rebuilds the same table
            apply(i);
    }
    m_detector = m_adaptive = m_hold = 0.0f;
    m_gain = 1.0f;
    m_meter.reset(1.0f, 1.0f);
    m_outputGain = m_outputTarget;
    return true;
}

void Compressor::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    if (index == Mode)
        applyMode(true);
    else
        apply(index);
}

void Compressor::apply(int index)
{
    const float x = getParameter(index);
    const float fs = sampleRate;
    switch (index) {
    case Mode: applyMode(false); break; // setParameter writes the presets
    case Threshold: applyThreshold(); break;
    case Knee:
    case Ratio: rebuildGainTable(); break;
    case Attack: m_attackCoefficient = x < 0.01f ? 1.0f : compressorCoefficient(std::exp(12.0f - 10.0f * x), fs); break;
    case Release: m_releaseCoefficient = compressorCoefficient(std::exp(4.5f - 6.7f * x), fs); break;
    case LowSens:
    case HighSens: applySensitivity(); break;
    case Output: m_outputTarget = std::exp(4.60517f * (x - 0.5f)); break;
    case Punch: m_punchCoefficient = compressorCoefficient(std::exp(8.0f - 8.0f * x), fs); break;
    case Adapt: m_adaptAmount = x; break;
    case AdaptRate: m_adaptRateCoefficient = compressorCoefficient(std::exp(10.0f - 12.0f * x), fs); break;
    default: break;
    }
}

void Compressor::applyMode(bool writePresets)
{
    const float fs = sampleRate;
    // Each mode brings its own Punch and Adapt, set as the user would (the
    // listener hears of both).
    struct Preset { bool opto; float punch, adapt; };
    static constexpr Preset kPresets[3] = {{false, 0.0f, 0.75f}, {false, 0.4f, 0.0f}, {true, 0.1f, 0.25f}};
    const int mode = std::min(std::max(dynCompressorModeType.toStep(getParameter(Mode)), 0), 2);
    m_opto = kPresets[mode].opto;
    // RMS smooths the detector over about 1 ms.
    m_detectorCoefficient = mode == RmsMode ? std::min(1.0f, 1000.0f / fs) : 1.0f;
    if (writePresets) {
        setParameter(Punch, kPresets[mode].punch);
        setParameter(Adapt, kPresets[mode].adapt);
    }
    applyThreshold();
}

void Compressor::applyThreshold()
{
    // The factor places X = 2 (the first table entry) 18 dB under the shown
    // threshold; the opto loop, which also multiplies by its own gain, sits
    // 3 dB lower still.
    const float t = getParameter(Threshold);
    m_thresholdFactor = std::exp(kCompressorThresholdSpan * (1.45f - t)) * (m_opto ? 4.0f : 2.0f);
}

void Compressor::applySensitivity()
{
    const float fs = sampleRate;
    const float lo = getParameter(LowSens);
    const float hi = getParameter(HighSens);
    // 4x^2 - 1: +12 dB at 1, 0 at 0.5, -12 dB at 0.25, the band removed at 0.
    const float lowGain = 4.0f * lo * lo - 1.0f;
    const float highGain = 4.0f * hi * hi - 1.0f;
    m_lowGain = lowGain;
    m_highGain = highGain;
    m_lowCoefficient = k7ShapeParameter((lo > 0.5f ? 100.0f : 250.0f) / fs);
    m_highCoefficient = k7ShapeParameter((hi > 0.5f ? 2500.0f : 800.0f) / fs);
    m_sideChainActive = std::fabs(lowGain) + std::fabs(highGain) > kCompressorSideChainOn;
}

void Compressor::rebuildGainTable()
{
    const float k = getParameter(Knee);
    const float r = getParameter(Ratio);
    const float s = 3.999f * k;
    const int row = std::min(std::max(int(s), 0), 3);
    const float f = s - float(row);
    float gains[GainTableSize];
    for (int i = 0; i < CurvePoints; ++i) {
        const float h = kCompressorLowestLevel + kCompressorLevelStep * float(i);
        const float y = kCompressorKnees[row][i] + f * (kCompressorKnees[row + 1][i] - kCompressorKnees[row][i]);
        const float z = h + r * (y - h);
        m_curve[i] = z;
        // 2^((z - h) / 6): the curve's dB (6 per doubling) as a gain.
        gains[i] = std::exp(0.11552453f * (z - h));
    }
    // Past the curve the last segment's slope goes on.
    const float slope = gains[CurvePoints - 1] / gains[CurvePoints - 2];
    for (int i = CurvePoints; i < GainTableSize; ++i)
        gains[i] = gains[i - 1] * slope;
    for (int i = 0; i < GainTableSize; ++i)
        m_table[i] = gains[i];
}

void Compressor::rest(int frames)
{
    // Silence with the tail spent: the detector forgets, and the gain
    // recovers over the block as the release would take it.
    m_detector = m_adaptive = m_hold = 0.0f;
    if (m_gain > 0.99f)
        m_gain = 1.0f;
    else
        m_gain = 1.0f - std::pow(1.0f - m_releaseCoefficient.get(), float(frames)) * (1.0f - m_gain);
    m_meter.set(m_gain);
    m_outputGain = m_outputTarget;
}

void Compressor::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    if (k7BeginEffectBlock(*this, f, frames) == K7EffectBlock::Silent) {
        rest(frames);
        return;
    }
    const Settings s = {m_detectorCoefficient, m_thresholdFactor, m_attackCoefficient,
                        m_releaseCoefficient,  m_punchCoefficient, m_adaptRateCoefficient,
                        m_adaptAmount,         m_lowGain,          m_highGain,
                        m_lowCoefficient,      m_highCoefficient,  m_outputTarget};
    const bool sideChain = m_sideChainActive;
    if (m_opto) {
        if (sideChain)
            render<true, true>(s, in, out, frames, offset);
        else
            render<false, true>(s, in, out, frames, offset);
    } else {
        if (sideChain)
            render<true, false>(s, in, out, frames, offset);
        else
            render<false, false>(s, in, out, frames, offset);
    }
}

template <bool sideChain, bool opto>
void Compressor::render(const Settings& s, float** in, float** out, int frames, int offset)
{
    const float* inL = in[0] + offset;
    const float* inR = in[1] + offset;
    float* outL = out[0] + offset;
    float* outR = out[1] + offset;
    float lowL = m_low[0], lowR = m_low[1], highL = m_high[0], highR = m_high[1];
    float detector = m_detector, adaptive = m_adaptive, hold = m_hold, g = m_gain;
    float outputGain = m_outputGain;
    float smallest = 2.0f;
    const float step = smoothingStep;
    for (int i = 0; i < frames; ++i) {
        const float l = inL[i];
        const float r = inR[i];
        float dL = l, dR = r;
        if (sideChain) {
            const float sL = l + k7DenormalGuard;
            const float sR = r + k7DenormalGuard;
            lowL += s.lowCoefficient * (sL - lowL);
            lowR += s.lowCoefficient * (sR - lowR);
            highL += s.highCoefficient * (sL - highL);
            highR += s.highCoefficient * (sR - highR);
            dL = sL + s.lowGain * lowL + s.highGain * (sL - highL);
            dR = sR + s.lowGain * lowR + s.highGain * (sR - highR);
        }
        const float p = std::max(dL * dL, dR * dR);
        detector += s.detector * (p - detector);
        adaptive += s.adaptRate * (detector * s.adapt + k7DenormalGuard - adaptive);
        if (detector > hold)
            hold = detector;
        else
            hold += s.punch * (adaptive - hold);
        float x = hold * s.threshold;
        if (opto)
            x *= g;
        const float u = compressorTableGain(m_table, x);
        g += (u < g ? s.attack : s.release) * (u - g);
        smallest = std::min(smallest, g);
        outputGain += step * (s.output - outputGain);
        const float gain = g * outputGain;
        outL[i] = l * gain;
        outR[i] = r * gain;
    }
    if (sideChain) {
        m_low[0] = lowL, m_low[1] = lowR, m_high[0] = highL, m_high[1] = highR;
    } else {
        // Ready to start from just off zero when the shelves come on.
        m_low[0] = m_low[1] = m_high[0] = m_high[1] = k7DenormalGuard;
    }
    m_detector = detector, m_adaptive = adaptive, m_hold = hold, m_gain = g;
    m_outputGain = outputGain;
    m_meter.lower(smallest);
}

const void* Compressor::getData(int id, int& length)
{
    switch (id) {
    case CurveData:
    case CurveDataNumber:
        for (int i = 0; i < CurvePoints; ++i)
            m_curveAnswer[i] = m_curve[i];
        length = int(sizeof m_curveAnswer);
        return m_curveAnswer;
    case MeterData:
        length = int(sizeof(float));
        return m_meter.read();
    default: return K7Effect::getData(id, length);
    }
}
