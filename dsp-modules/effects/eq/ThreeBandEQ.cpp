#include "eq/ThreeBandEQ.h"

#include "common/EffectParameterTypes.h"
#include "eq/EqParameterTypes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr ParameterDescriptor kThreeBandEqParameters[] = {
    {0, "LowGain", 0, 0.5f, "Low Gain", &eqThreeBandGainType, nullptr, 0},
    {1, "LowFreq", 0, 0.5f, "Low Freq", &eqLowFreqType, nullptr, 0},
    {2, "MidGain", 0, 0.5f, "Mid Gain", &eqThreeBandGainType, nullptr, 0},
    {3, "MidFreq", 0, 0.5f, "Mid Freq", &eqMidFreqType, nullptr, 0},
    {4, "MidQ", 0, 0.5f, "Mid Q", &eqMidQType, nullptr, 0},
    {5, "HighGain", 0, 0.5f, "High Gain", &eqThreeBandGainType, nullptr, 0},
    {6, "HighFreq", 0, 0.5f, "High Freq", &eqHighFreqType, nullptr, 0},
    {7, "Output", 0, 0.5f, "Output", &k7OutputGainType, nullptr, 0},
};
static_assert(sizeof(kThreeBandEqParameters) / sizeof(kThreeBandEqParameters[0])
                  == ThreeBandEQ::ParameterCount,
              "one row per parameter");

constexpr float kThreeBandPi = 3.14159265f;
// A shelf's level factor t = exp(offset x range x 0.115): 0.115 = ln(10) / 20,
// so t is the shelf's amplitude at its far end.  The mid band uses twice
// that (0.23), for A = t^2 of the same setting.
constexpr float kThreeBandShelfCurve = 0.115f;
constexpr float kThreeBandMidCurve = 0.23f;
// A mid gain term under this (about +-0.09 dB) leaves the mid band out.
constexpr float kThreeBandMidBypassBelow = 0.01f;
// Shelf states under this are dropped after a block.
constexpr float kThreeBandShelfFloor = 1e-8f;

// The band filter's damping limit for a frequency coefficient F: past it the
// two-integrator loop would no longer be stable at that frequency.
inline float threeBandDampingLimit(float f)
{
    const float u = 1.98f - f;
    return u + (0.15f * u * u + 0.3f) * u * u * u;
}

} // namespace

ThreeBandEQ::ThreeBandEQ(qel::INode* parent, qvStreamInfo* streamInfo)
    : K7Effect(parent, streamInfo)
{
    initParameters(kThreeBandEqParameters, ParameterCount, ParameterCount);
    ThreeBandEQ::prepare(streamInfo);
}

ThreeBandEQ::~ThreeBandEQ() = default;

bool ThreeBandEQ::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    for (Channel& c : m_channels)
        c = Channel();
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    for (K7Ramp& r : m_ramps)
        r.snap();
    m_rampFlag.clear();
    return true;
}

void ThreeBandEQ::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    apply(index);
}

void ThreeBandEQ::apply(int index)
{
    switch (index) {
    case LowGain:
    case LowFreq: applyLow(); break;
    case MidGain:
    case MidFreq:
    case MidQ: applyMid(); break;
    case HighGain:
    case HighFreq: applyHigh(); break;
    case Output: applyOutput(); break;
    default: return;
    }
    m_rampFlag.raise();
}

void ThreeBandEQ::applyLow()
{
    const float t = std::exp((getParameter(LowGain) - 0.5f) * GainRange * kThreeBandShelfCurve);
    const float hz = eqLowFreqType.toValue(getParameter(LowFreq));
    // The shelf's corner moves with its gain, so that the half-gain point
    // stays near the frequency set.
    m_ramps[LowCoefficient].target = 13.0f * hz * sampleRateReciprocal / t;
    m_ramps[LowGainTerm].target = (t * t - 1.0f) * 0.5f;
}

void ThreeBandEQ::applyHigh()
{
    const float t = std::exp((getParameter(HighGain) - 0.5f) * GainRange * kThreeBandShelfCurve);
    const float f = eqHighFreqType.toValue(getParameter(HighFreq)) * sampleRateReciprocal;
    const float w = f * (3.14f - 2.0f * f);
    m_ramps[HighCoefficient].target = std::min(w * (t + (1.0f - t) * 0.7f * w), 1.0f);
    m_ramps[HighGainTerm].target = (t * t - 1.0f) * 0.5f;
}

void ThreeBandEQ::applyMid()
{
    const float a = std::exp((getParameter(MidGain) - 0.5f) * GainRange * kThreeBandMidCurve);
    const float gainTerm = (a - 1.0f) * 0.5f;
    // A cut takes twice the damping: the notch then matches the width of
    // the boost it mirrors.
    const float damping = (1.75f - 1.7f * getParameter(MidQ)) * (gainTerm < 0.0f ? 2.0f : 1.0f);
    const float hz = eqMidFreqType.toValue(getParameter(MidFreq));
    const float q = 1.0f - std::cos(2.0f * kThreeBandPi * hz * sampleRateReciprocal);
    const float h = q * 0.5f * damping;
    m_ramps[MidGainTerm].target = gainTerm;
    m_ramps[MidDamping].target = damping;
    m_ramps[MidCoefficient].target = std::sqrt(2.0f * q + h * h) - h;
}

void ThreeBandEQ::applyOutput()
{
    // 10^(2x - 1): -20 ... +20 dB.
    const float x = getParameter(Output);
    m_ramps[OutputGain].target = std::exp(4.6052f * x - 2.3026f);
}

void ThreeBandEQ::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    if (k7BeginEffectBlock(*this, f, frames) == K7EffectBlock::Silent) {
        // A ramp still pending completes in the silence before the module
        // reports it, so that the next sound starts from the new settings.
        if (!m_rampFlag.pending())
            return;
        f &= ~unsigned(qelPlugin::OutputSilent);
    }

    bool moving = false;
    if (m_rampFlag.take()) {
        for (K7Ramp& r : m_ramps)
            moving |= r.begin(smoothingStep);
    }
    if (moving) {
        m_rampFlag.raise();
        render<MidStage::Ramping>(in, out, frames, offset);
    } else if (std::fabs(m_ramps[MidGainTerm].current) > kThreeBandMidBypassBelow) {
        render<MidStage::Steady>(in, out, frames, offset);
    } else {
        render<MidStage::Bypassed>(in, out, frames, offset);
        for (Channel& c : m_channels)
            c.band = c.low = c.previousInput = 0.0f;
    }
    for (Channel& c : m_channels) {
        if (std::fabs(c.lowShelf) < kThreeBandShelfFloor)
            c.lowShelf = 0.0f;
        if (std::fabs(c.highShelf) < kThreeBandShelfFloor)
            c.highShelf = 0.0f;
    }
}

template <ThreeBandEQ::MidStage stage>
void ThreeBandEQ::render(float** in, float** out, int frames, int offset)
{
    float v[RampCount];
    float dv[RampCount];
    for (int r = 0; r < RampCount; ++r) {
        v[r] = m_ramps[r].current;
        dv[r] = m_ramps[r].increment;
    }
    // The damping limit (which keeps the band filter stable while its
    // coefficients move) holds in the steady loop too, so that the filter
    // does not change when a ramp ends and the steady loop takes over: high
    // mid frequencies with a wide cut reach the limit. It only changes with
    // the frequency, so the steady loop takes it once per block.
    float steadyDamping = std::min(threeBandDampingLimit(v[MidCoefficient]), v[MidDamping]);

    for (int c = 0; c < 2; ++c) {
        Channel& ch = m_channels[c];
        const float* x = in[c] + offset;
        float* y = out[c] + offset;
        float cv[RampCount];
        std::memcpy(cv, v, sizeof cv);
        for (int i = 0; i < frames; ++i) {
            const float input = x[i];
            float s = input;
            if (stage != MidStage::Bypassed) {
                const float fc = cv[MidCoefficient];
                const float k = stage == MidStage::Ramping ? std::min(threeBandDampingLimit(fc), cv[MidDamping])
                                                           : steadyDamping;
                ch.band += fc * (k * (cv[MidGainTerm] * (input + ch.previousInput) + k7DenormalGuard
                                      - ch.band)
                                 - ch.low);
                ch.low += fc * ch.band;
                ch.previousInput = input;
                s = input + ch.band;
            }
            const float pair = s + ch.previousMid;
            ch.lowShelf += cv[LowCoefficient] * (pair * cv[LowGainTerm] - ch.lowShelf);
            ch.highShelf += cv[HighCoefficient] * (pair - ch.highShelf);
            ch.previousMid = s;
            y[i] = cv[OutputGain] * (cv[HighGainTerm] * (2.0f * s - ch.highShelf) + s + ch.lowShelf);
            if (stage == MidStage::Ramping) {
                for (int r = 0; r < RampCount; ++r)
                    cv[r] += dv[r];
            }
        }
        if (c == 1 && stage == MidStage::Ramping) {
            for (int r = 0; r < RampCount; ++r)
                m_ramps[r].current = cv[r];
        }
    }
}

bool ThreeBandEQ::setData(int id, const void* data, int length)
{
    if (id != DisplayPoints || !data || length < int(sizeof(int)))
        return false;
    int points;
    std::memcpy(&points, data, sizeof points);
    if (points < 1 || points > MaxDisplayPoints)
        return false;
    m_displayPoints = points;
    return true;
}

const void* ThreeBandEQ::getData(int id, int& length)
{
    const int m = m_displayPoints - 1;
    switch (id) {
    case DisplayPoints:
        length = int(sizeof(int));
        return &m_displayPoints;
    case DisplayCurve:
        computeCurve();
        length = m * int(sizeof(float));
        return m_curve;
    case DisplayMarks:
        m_marks[0] = 0;
        m_marks[1] = int(0.5663f * float(m) + 0.5f);
        m_marks[2] = int(0.1f * float(m) + 0.5f);
        m_marks[3] = int(0.9677f * float(m) + 0.5f);
        m_marks[4] = int(0.6667f * float(m) + 0.5f);
        m_marks[5] = m;
        length = int(sizeof m_marks);
        return m_marks;
    default:
        length = 0;
        return nullptr;
    }
}

// A sketch, not the exact response: a bell for the mid band and two
// parabolic shelves, on a frequency axis of m + 1 points.
void ThreeBandEQ::computeCurve()
{
    const int n = m_displayPoints;
    const int m = n - 1;
    const float mf = float(m);
    const float lowGain = getParameter(LowGain);
    const float lowFreq = getParameter(LowFreq);
    const float midGain = getParameter(MidGain);
    const float midFreq = getParameter(MidFreq);
    const float midQ = getParameter(MidQ);
    const float highGain = getParameter(HighGain);
    const float highFreq = getParameter(HighFreq);

    if (std::fabs(m_ramps[MidGainTerm].target.get()) > kThreeBandMidBypassBelow) {
        const float g = (2.0f * midGain - 1.0f) * GainRange;
        const float e = std::exp(6.0f * midQ - 9.0f);
        const float centre = (0.867f * midFreq + 0.1f) * mf;
        for (int i = 0; i < n; ++i) {
            const float d = float(i) - centre;
            m_curve[i] = g / (d * d * e + 1.0f);
        }
    } else {
        std::fill(m_curve, m_curve + n, 0.0f);
    }

    const int lowCentre = int(mf * (0.5663f * lowFreq + 0.1f));
    const float gl = (lowGain - 0.5f) * GainRange;
    const int highCentre = int(mf * (0.3333f * highFreq + 0.5667f));
    const float gh = (highGain - 0.5f) * GainRange;
    auto add = [&](int i, float v) {
        if (i >= 0 && i < n)
            m_curve[i] += v;
    };
    add(lowCentre, gl);
    add(highCentre, gh);

    int lowRight = lowCentre + 1;
    int lowLeft = lowCentre - 1;
    int highLeft = highCentre - 1;
    int highRight = highCentre + 1;
    if (m > 0) {
        const float step = 3.0f / mf;
        for (float t = 1.0f - step; t > 0.0f; t -= step) {
            add(lowRight++, gl * t * t);
            add(lowLeft--, gl * (2.0f - t * t));
            add(highLeft--, gh * t * t);
            add(highRight++, gh * (2.0f - t * t));
        }
    }
    for (int i = lowLeft; i >= 0; --i)
        add(i, 2.0f * gl);
    for (int i = std::max(highRight, 0); i < n; ++i)
        add(i, 2.0f * gh);
}
