#include "MasterLimiterAlgo.h"

#include "K7Engine/qvStreamInfo.h"

#include <algorithm>
#include <cmath>

namespace {

// The decibel table spans -61 dB (0.0008913) to +21 dB (11.220185) in 32767
// steps: fine enough that interpolating between entries errs by well under
// 0.01 dB where the knee reads it.
constexpr int kDbEntries = 32768;
constexpr int kDbLastStep = kDbEntries - 2;
constexpr float kLinMin = 0.0008913f;
constexpr float kLinMax = 11.220185f;
constexpr double kLinScale = 0.0891321673989296; // 1 / (kLinMax - kLinMin)

// The gain table spans -100 .. +100 dB in 1022 steps of 200/1022 dB:
// entry i is 10^((i - 511) / 102.2).
constexpr int kGainEntries = 1024;
constexpr int kGainLastStep = kGainEntries - 2;
constexpr float kGainStepsPerDb = 5.11f;
constexpr float kGainZero = 511.0f;
constexpr double kGainTableExponentStep = 0.009784736; // 10 / 1022

// The envelope's floor: keeps the decaying envelope out of denormals.
constexpr float kEnvelopeFloor = 1e-20f;
// The largest peak the detector takes (+80 dB): an infinite sample would
// otherwise hold the envelope at infinity for ever.
constexpr float kLargestPeak = 1e4f;
// Ramps end when their step falls under these (dB, dB, dB, coefficient).
constexpr float kThresholdTolerance = 7e-5f;
constexpr float kKneeTolerance = 4e-5f;
constexpr float kMakeupTolerance = 5e-5f;
constexpr float kReleaseTolerance = 1e-6f;
constexpr float kBypassGainTolerance = 1.3e-6f;
// Where activation restarts the ramps from.
constexpr float kRestartKnee = 0.1f;

struct LimiterTables
{
    LimiterTables()
    {
        for (int i = 0; i < kDbEntries; ++i)
            db[i] = float(20.0 * std::log10(double(kLinMin) + double(kLinMax - kLinMin) * i / kDbLastStep));
        for (int i = 0; i < kGainEntries; ++i)
            gain[i] = float(std::pow(10.0, i * kGainTableExponentStep - 5.0));
    }
    float db[kDbEntries];
    float gain[kGainEntries];
};

// Shared by every limiter: built once, by the first one made (on the GUI
// thread), and only read afterwards.
const LimiterTables& tables()
{
    static const LimiterTables t;
    return t;
}

/// Linear interpolation in `table` at `pos`, clamped to [0, lastStep]; NaN
/// reads entry 0.
inline float lookUp(const float* table, float pos, int lastStep)
{
    if (!(pos > 0.0f))
        return table[0];
    if (pos >= float(lastStep))
        return table[lastStep];
    const int i = int(pos);
    return table[i] + (table[i + 1] - table[i]) * (pos - float(i));
}

/// The one-pole coefficient of a time constant in ms at `rate`.
float coefficientOf(float ms, float rate)
{
    return float(1.0 - std::exp(-1000.0 / (double(ms) * double(rate))));
}

} // namespace

float MasterLimiterAlgo::toDb(float x)
{
    return lookUp(tables().db, float((double(x) - kLinMin) * kLinScale * kDbLastStep), kDbLastStep);
}

float MasterLimiterAlgo::toLin(float db)
{
    return lookUp(tables().gain, db * kGainStepsPerDb + kGainZero, kGainLastStep);
}

MasterLimiterAlgo::MasterLimiterAlgo(qvStreamInfo* info, const Settings& settings)
    : EffectAlgo(info), m_settings(settings)
{
    tables();
    m_settings.envelopeReleaseMs = std::max(m_settings.envelopeReleaseMs, 0.001f);
    m_delayLength = std::max(1, int(m_settings.lookaheadMs * 0.001f * sampleRate));
    for (std::vector<float>& side : m_delay)
        side.assign(size_t(m_delayLength), 0.0f);
    setUpEnvelope();
    m_makeupLin = toLin(m_makeup);
    updateKnee();
    setUpCoefficients();
}

MasterLimiterAlgo::~MasterLimiterAlgo() = default;

bool MasterLimiterAlgo::prepare(qvStreamInfo* info)
{
    if (!EffectAlgo::prepare(info))
        return false;
    m_delayLength = std::max(1, int(m_settings.lookaheadMs * 0.001f * sampleRate));
    for (std::vector<float>& side : m_delay)
        side.assign(size_t(m_delayLength), 0.0f);
    m_writePos = 0;
    setUpEnvelope();
    setUpCoefficients();
    m_dirty = true;
    return true;
}

void MasterLimiterAlgo::setUpEnvelope()
{
    const float c = coefficientOf(m_settings.envelopeReleaseMs, sampleRate);
    m_envelopeHold = c;
    m_envelopeFall = 1.0f - c;
    m_holdSamples = std::max(1, int(m_settings.holdMs * 0.001f * sampleRate));
    m_holdBits = 0;
    for (int rest = m_holdSamples; rest != 0; rest >>= 1)
        ++m_holdBits;
    m_envelope = 0.0f;
    m_holdStart = (1 << m_holdBits) - m_holdSamples;
    m_holdCounter = m_holdStart;
}

void MasterLimiterAlgo::setUpCoefficients()
{
    m_attack = coefficientOf(m_settings.attackMs, sampleRate);
    m_attackKeep = 1.0f - m_attack;
    m_release = m_releaseTarget = coefficientOf(m_releaseMs, sampleRate);
    m_releaseKeep = 1.0f - m_release;
    m_gain = 1.0f;
}

void MasterLimiterAlgo::updateKnee()
{
    m_thresholdLin = toLin(m_threshold);
    m_makeupLin = toLin(m_makeup);
    m_kneeLow = toLin(m_threshold - m_knee);
    m_kneeHigh = toLin(m_threshold + m_knee);
    m_k2 = -0.25f / m_knee;
    m_k0 = m_makeup - 0.25f * m_knee;
}

void MasterLimiterAlgo::setThreshold(float db)
{
    m_targetThreshold = db;
    m_dirty = true;
}

void MasterLimiterAlgo::setKnee(float db)
{
    m_targetKnee = db;
    m_dirty = true;
}

void MasterLimiterAlgo::setMakeup(float db)
{
    m_targetMakeup = db;
    m_dirty = true;
}

void MasterLimiterAlgo::setRelease(float ms)
{
    m_releaseMs = ms;
    m_releaseTarget = coefficientOf(ms, sampleRate);
    m_dirty = true;
}

void MasterLimiterAlgo::setActive(bool active)
{
    m_active = active;
    m_dirty = true;
}

void MasterLimiterAlgo::restart()
{
    m_holdCounter = m_holdStart;
    m_threshold = 0.0f;
    m_knee = kRestartKnee;
    m_makeup = 0.0f;
    m_envelope = 0.0f;
    m_dirty = true;
}

inline void MasterLimiterAlgo::follow(float left, float right)
{
    // A NaN fails the comparison and so never enters the envelope.
    const float x = std::max(std::fabs(left), std::fabs(right));
    if (x >= m_envelope) {
        m_envelope = std::min(x, kLargestPeak);
        m_holdCounter = m_holdStart;
    } else {
        // The counter runs from holdStart up to 2^holdBits, holdSamples
        // frames after the peak; the envelope holds until then and falls
        // from there on.
        const bool holding = (m_holdCounter >> m_holdBits) == 0;
        m_holdCounter += holding ? 1 : 0;
        m_envelope = (holding ? m_envelope * m_envelopeHold : 0.0f) + m_envelope * m_envelopeFall + kEnvelopeFloor;
    }

    float target;
    if (m_envelope < m_kneeLow) {
        target = m_makeupLin;
    } else if (m_envelope > m_kneeHigh) {
        target = m_makeupLin * m_thresholdLin / m_envelope;
    } else {
        const float over = toDb(m_envelope) - m_threshold;
        target = toLin((m_k2 * over + m_k1) * over + m_k0);
    }
    if (target <= m_gain)
        m_gain = m_gain * m_attackKeep + target * m_attack;
    else
        m_gain = m_gain * m_releaseKeep + target * m_release;
}

inline void MasterLimiterAlgo::delay(float left, float right, float& outLeft, float& outRight)
{
    m_delay[0][size_t(m_writePos)] = left;
    m_delay[1][size_t(m_writePos)] = right;
    if (++m_writePos == m_delayLength)
        m_writePos = 0;
    outLeft = m_delay[0][size_t(m_writePos)] * m_gain;
    outRight = m_delay[1][size_t(m_writePos)] * m_gain;
}

float MasterLimiterAlgo::rampStep(float& current, float target, float tolerance, float coefficient)
{
    const float step = (target - current) * coefficient;
    if (std::fabs(step) < tolerance) {
        current = target;
        return 0.0f;
    }
    m_dirty = true;
    return step;
}

void MasterLimiterAlgo::process(float* const* in, float* const* out, int frames, unsigned& flags)
{
    if (frames <= 0)
        return;
    const bool silent = beginBlock(flags, frames) == Block::Silent;
    if (!m_dirty) {
        if (silent)
            return;
        if (m_active)
            renderActive(in, out, frames);
        else
            renderBypass(in, out, frames, 0.0f);
        return;
    }
    m_dirty = false;
    // A block longer than the prepared one must not overshoot a target.
    const float coefficient = std::min(smoothingCoefficient, 1.0f / float(frames));
    if (m_active)
        renderActiveRamping(in, out, frames, coefficient);
    else
        renderBypass(in, out, frames, rampStep(m_gain, 1.0f, kBypassGainTolerance, coefficient));
}

void MasterLimiterAlgo::renderActive(float* const* in, float* const* out, int frames)
{
    const float* inL = in[0];
    const float* inR = in[1];
    float* outL = out[0];
    float* outR = out[1];
    for (int i = 0; i < frames; ++i) {
        const float l = inL[i], r = inR[i];
        follow(l, r);
        delay(l, r, outL[i], outR[i]);
    }
}

void MasterLimiterAlgo::renderActiveRamping(float* const* in, float* const* out, int frames, float coefficient)
{
    // The steps are worked out once for the block; a ramp that arrived
    // starts the block at its target, one that has not marks the limiter
    // dirty again.
    const float thresholdStep = rampStep(m_threshold, m_targetThreshold, kThresholdTolerance, coefficient);
    const float kneeStep = rampStep(m_knee, m_targetKnee, kKneeTolerance, coefficient);
    const float makeupStep = rampStep(m_makeup, m_targetMakeup, kMakeupTolerance, coefficient);
    const float releaseStep = rampStep(m_release, m_releaseTarget, kReleaseTolerance, coefficient);

    const float* inL = in[0];
    const float* inR = in[1];
    float* outL = out[0];
    float* outR = out[1];
    for (int i = 0; i < frames; ++i) {
        m_threshold += thresholdStep;
        m_knee += kneeStep;
        m_makeup += makeupStep;
        m_release += releaseStep;
        m_releaseKeep = 1.0f - m_release;
        updateKnee();
        const float l = inL[i], r = inR[i];
        follow(l, r);
        delay(l, r, outL[i], outR[i]);
    }
}

void MasterLimiterAlgo::renderBypass(float* const* in, float* const* out, int frames, float gainStep)
{
    const float ceiling = m_settings.ceiling;
    const float* inL = in[0];
    const float* inR = in[1];
    float* outL = out[0];
    float* outR = out[1];
    for (int i = 0; i < frames; ++i) {
        m_gain += gainStep;
        delay(std::clamp(inL[i], -ceiling, ceiling), std::clamp(inR[i], -ceiling, ceiling), outL[i], outR[i]);
    }
}
