/*
 * Turns four normalised knob values into coefficients for one of a dozen stereo effects and runs
 * that effect on a voice's interleaved frames, in place. PerVoiceFxParams keeps a separate
 * coefficient set per effect type. PerVoiceFxState points at one such object and holds the moving
 * values in a single float array, m_s, whose slots mean something different for each type. prepare
 * comes first, then setType; setParameter refreshes the current type only; reset seeds the state
 * from the coefficients, and process dispatches on the type the state was last reset for,
 * resetting itself when the parameters have moved to another type.
 */
#include "PerVoiceFx.h"

#include "K7Engine/K7EffectParameterTypes.h"
#include "K7Engine/qvParameterType.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr float kTwoPi = 6.2831853f;
// A denormal guard added to inputs and filter terms.
constexpr float kGuard = 1e-8f;

// ---------------------------------------------------------------------------
// Display types and the table of parameter rows per effect type.

const qvParameterTypeCutBoost kCutBoost(15.0f, "dB", "%+.1f");
// More than a display range: setParameter takes its frequencies from toValue of this type, kFreq20
// and kFreq100, and its LFO rates from kLfoRate, so changing those limits changes the sound too.
const qvParameterTypeExp kFreq40(40.0f, 16000.0f, "Hz", nullptr);
const qvParameterTypeExp kFreq20(20.0f, 20000.0f, "Hz", nullptr);
const qvParameterTypeExp kFreq100(100.0f, 20000.0f, "Hz", nullptr);
const qvParameterTypeExp kQ(0.5f, 10.0f, "Hz", nullptr);
const qvParameterTypePercent kPercent("%.0f");
const qvParameterTypeBiPercent kBiPercent("%+.0f");
const qvParameterTypeFloat kDrive(0.0f, 40.0f, "dB", "%.1f");
const qvParameterTypeFloat kThreshold(-60.0f, 0.0f, "dB", "%+.1f");
const qvParameterTypeFloat kSlope(-12.0f, 12.0f, "dB/oct", "%+.1f");
const qvParameterTypeFloat kAmount(0.0f, 200.0f, "%", "%.0f");
const qvParameterTypeFloat kBits(1.0f, 16.0f, "", "%.2f");
const qvParameterTypeExp kFastTime(0.00001f, 0.1f, "s", nullptr);
const qvParameterTypeExp kSlowTime(0.01f, 10.0f, "s", nullptr);
const qvParameterTypeLfoRate kLfoRate(0.01f, 20.0f, "Hz");
// A row no type reads: shows nothing.
const qvParameterTypeFloat kBlank(0.0f, 1.0f, "", " ");

using Info = PerVoiceFxParams::ParameterInfo;
// The null type marks an empty row; parameterInfo swaps it for kBlank before handing the row out.
constexpr Info kUnused{"", 0.5f, nullptr};

// Indexed by the numeric value of the effect type, so the rows must stay in the order of the
// enumeration and of TypeList. The middle number is the value used while no parameter array is
// bound.
const Info kRows[PerVoiceFxParams::TypeCount][4] = {
    {kUnused, kUnused, kUnused, kUnused},
    {{"Low", 0.5f, &kCutBoost}, {"High", 0.5f, &kCutBoost}, {"Mid", 0.5f, &kCutBoost}, {"M Freq", 0.5f, &kFreq40}},
    {{"Gain", 0.5f, &kCutBoost}, {"Freq", 0.5f, &kFreq40}, {"Q", 0.5f, &kQ}, kUnused},
    {{"Freq", 0.5f, &kFreq20}, {"Reso", 0.5f, &kPercent}, {"Slope", 0.0f, &kSlope}, {"Env", 0.5f, &kBiPercent}},
    {{"Drive", 0.5f, &kDrive}, {"Level", 0.5f, &kPercent}, {"Attack", 0.25f, &kFastTime},
     {"Release", 0.25f, &kFastTime}},
    {{"Drive", 0.5f, &kDrive}, {"Level", 0.5f, &kPercent}, {"Attack", 0.5f, &kFastTime},
     {"Release", 0.5f, &kSlowTime}},
    {{"Thresh", 0.5f, &kThreshold}, {"Range", 1.0f, &kBiPercent}, {"Attack", 0.01f, &kFastTime},
     {"Release", 0.5f, &kSlowTime}},
    {{"Rate", 0.5f, &kLfoRate}, {"Depth", 0.5f, &kAmount}, {"Trem", 0.0f, &kAmount}, {"Width", 0.5f, &kAmount}},
    {{"Rate", 0.5f, &kLfoRate}, {"Depth", 0.5f, &kPercent}, {"Center", 0.5f, &kPercent}, {"Color", 0.5f, &kPercent}},
    {{"Drive", 0.5f, &kDrive}, {"Tone", 1.0f, &kPercent}, {"Level", 0.5f, &kAmount}, {"Thru", 0.0f, &kPercent}},
    {{"Drive", 0.5f, &kDrive}, {"Tone", 1.0f, &kPercent}, {"Level", 0.5f, &kAmount}, {"X-over", 0.5f, &kFreq40}},
    {{"Rate", 0.75f, &kFreq100}, {"Random", 0.0f, &kPercent}, {"Bits", 0.5f, &kBits}, {"Mix", 1.0f, &kPercent}},
    {{"Freq", 0.5f, &kFreq40}, {"F Mod", 0.0f, &kPercent}, {"Noise", 0.0f, &kPercent}, {"Mix", 1.0f, &kPercent}},
};

// ---------------------------------------------------------------------------
// Coefficient formulas (x: a normalised parameter, z: frequency / rate).

// +-18 dB at the ends (4.14465 = 1.8 ln 10), as a gain minus one.
float gainMinusOne(float x)
{
    // At x = 0.5 this is 0, so a shelf or band scaled by it adds nothing; x = 1 gives 7.94 - 1 =
    // 6.94 and x = 0 gives 0.126 - 1 = -0.874.
    return std::exp((x - 0.5f) * 4.14465f) - 1.0f;
}

// A one-pole low-pass coefficient, corrected towards high frequencies.
float onePole(float z)
{
    // For small z this is close to 2 pi z. It keeps rising with z but reaches only 0.93 at half
    // the rate (z = 0.5), so the one-pole stays stable over the whole usable range.
    return z * (kTwoPi + 17.7f * (z * z - z));
}

// The frequency coefficient of a state-variable filter with damping d.
float svf(float z, float d)
{
    // Solves f * f + d * c * f = 2 * c for f. Without damping that is 2 sin(pi z); damping lowers
    // it, as at z = 0.25 and d = 0.9: sqrt(2.2025) - 0.45 = 1.03 instead of 1.41.
    const float c = 1.0f - std::cos(kTwoPi * z);
    const float h = d * c / 2.0f;
    return std::sqrt(2.0f * c + h * h) - h;
}

float attackCoef(float x, float inverseRate)
{
    // The inner exponential is a rate per second: about 2800 (0.36 ms) just above the bottom, 7.4
    // (135 ms) at x = 1. Below 0.01 the coefficient is 1 and the gain lands on its target in a
    // single frame.
    return x < 0.01f ? 1.0f : 1.0f - std::exp(-std::exp(8.0f - 6.0f * x) * inverseRate);
}

float releaseCoef(float x, float inverseRate)
{
    // The rate runs from 90 per second (11 ms) at x = 0 down to 0.82 per second (1.2 s) at x = 1.
    return 1.0f - std::exp(-std::exp(4.5f - 4.7f * x) * inverseRate);
}

float depthOf(float x)
{
    // Both branches meet at 1 for x = 0.5. The upper one climbs to exp(2.5) = 12.2, which lfoShape
    // takes as overdrive that flattens the wave, while processAutopan caps the swing itself at 1.
    return x < 0.5f ? 2.0f * x : std::exp(5.0f * (x - 0.5f));
}

// A triangle of amplitude 0.75 over a phase of (-1.5, 1.5], clipped at
// +-0.75 when driven past 1, then rounded by a cubic into +-0.5 (flat where
// it clips).
float lfoShape(float p, float drive)
{
    // The phase runs through 0 at both ends and in the middle: p = 0.75 gives the top 0.75, p =
    // -0.75 the bottom, and p = 1.5 joins p = -1.5 at 0, so the wrap leaves no jump.
    float t = p > 0.0f ? 0.75f - std::fabs(p - 0.75f) : std::fabs(p + 0.75f) - 0.75f;
    // The difference of the two absolute values is a clamp to +-0.75: t = 0.5 with drive 2 gives
    // (1.75 - 0.25) / 2 = 0.75.
    if (drive > 1.0f)
        t = (std::fabs(t * drive + 0.75f) - std::fabs(t * drive - 0.75f)) / 2.0f;
    return t - 0.5926f * t * t * t;
}

// The step to reach target from current in one ramp; small gaps close at
// once.
float rampIncrement(float& current, float target, float step)
{
    // Each block closes only part of the remaining gap, so without this snap the value would creep
    // towards the target and never quite arrive.
    if (std::fabs(target - current) < 0.001f) {
        current = target;
        return 0.0f;
    }
    // The result is added once per frame, so a block of n frames closes n * step of the gap. That
    // product must not pass 1, or the value overshoots its target.
    return (target - current) * step;
}

// A value moving linearly over one block towards its target: the current
// value lives in the state, the step is fixed for the block.
class Ramp
{
public:
    // Construction can already write the state slot, because rampIncrement snaps a small gap
    // through the reference. Build one Ramp per slot and block, and advance it once per frame, not
    // once per channel.
    Ramp(float& current, float target, float step) : m_current(current), m_increment(rampIncrement(current, target, step))
    {
    }
    float value() const { return m_current; }
    void advance() { m_current += m_increment; }

private:
    float& m_current;
    float m_increment;
};

// The limiter and the compressor: drive in, a gain computed per frame by
// `frame` (which scales a and b and updates the gain in s[0]), level out.
// s: gain, detector, drive, level.
template <class Frame>
void driveGainLevel(float* s, const PerVoiceFxParams::Coefficients::Dynamics& c, float step, float* x, int n,
                    Frame frame)
{
    Ramp drive(s[2], c.drive, step);
    Ramp level(s[3], c.level, step);
    for (int i = 0; i < n; ++i) {
        float a = x[2 * i], b = x[2 * i + 1];
        // The callback updates s[0] before the two lines below read it, so the gain derived from a
        // frame already acts on that same frame.
        frame(a, b, drive.value());
        x[2 * i] = a * s[0] * level.value();
        x[2 * i + 1] = b * s[0] * level.value();
        drive.advance();
        level.advance();
    }
}

float clamp1(float v)
{
    return std::max(-1.0f, std::min(1.0f, v));
}

} // namespace

// Names in the numeric order of the effect types; a new type needs its name here and its row in
// kRows at the same position.
const char* const PerVoiceFxParams::TypeList
    = "None|EQ|Para EQ|Filter|Limiter|Comp|Gate|Autopan|Phaser|Clip|Tube|Crush|Ring Mod";

PerVoiceFxParams::PerVoiceFxParams() = default;

PerVoiceFxParams::~PerVoiceFxParams() = default;

// A null array or an unusable rate leaves the earlier binding, rate and ramp step in place, and
// the coefficients are then recomputed from those. The array is kept by pointer, so it must
// outlive its use here.
void PerVoiceFxParams::prepare(float inverseRate, int blockSize, const std::atomic<float>* values)
{
    if (values && inverseRate > 0.0f && std::isfinite(inverseRate)) {
        m_values = values;
        m_inverseRate = inverseRate;
        // At least 1, as the ramp step may divide by it. With 64 frames at 48 kHz, 32 * 64 / 48000
        // = 0.043, so the step is 32 / 48000 per frame and each block closes about 4.3 % of a gap.
        const int block = std::max(1, blockSize);
        // A ramp over 32 frames, or over the block when that is longer.
        m_rampStep = 32.0f * block * inverseRate > 1.0f ? 1.0f / block : 32.0f * inverseRate;
    }
    const float inv = m_inverseRate.get();
    // processFilter applies these two once per 32 frames, so the effective rates are 1/32 of the
    // figures: about 0.9 ms for the attack and 175 ms for the release.
    m_c.envelopeAttack = 1.0f - std::exp(-36315.5f * inv);
    m_c.envelopeRelease = 1.0f - std::exp(-183.1f * inv);
    m_c.dcTracking = 150.0f * inv;
    // setParameter writes only the current type's coefficients, so the loop makes each type
    // current in turn. valueOf also depends on this: with no array bound it returns the defaults
    // of the type that is current.
    for (int t = TypeCount - 1; t >= 0; --t) {
        m_type = t;
        for (int i = 0; i < ValueCount; ++i)
            setParameter(i, valueOf(i, -1, 0.0f));
    }
    // Leaves the effect at None, so setType has to follow prepare for anything to sound processed.
    m_type = 0;
}

void PerVoiceFxParams::setType(PerVoiceFxType type)
{
    // Only the selection changes. The new type runs on the coefficients from prepare or from the
    // last setParameter made while it was current; an unknown value selects None.
    const int t = int(type);
    m_type = t >= 0 && t < TypeCount ? t : 0;
}

PerVoiceFxParams::ParameterInfo PerVoiceFxParams::parameterInfo(int index) const
{
    return parameterInfo(type(), index);
}

PerVoiceFxParams::ParameterInfo PerVoiceFxParams::parameterInfo(PerVoiceFxType type, int index)
{
    const int t = int(type);
    Info row = t >= 0 && t < TypeCount && index >= 0 && index < 4 ? kRows[t][index] : kUnused;
    // Guarantees callers a display type, for empty rows and for a type or index out of range
    // alike.
    if (!row.type)
        row = {"", 0.5f, &kBlank};
    return row;
}

float PerVoiceFxParams::valueOf(int index, int given, float givenValue) const
{
    // The value being set wins over the bound array, which need not hold it yet when a formula
    // combines several knobs.
    if (index == given)
        return givenValue;
    if (const std::atomic<float>* v = m_values.get())
        return v[index].load(std::memory_order_relaxed);
    return parameterInfo(index).defaultValue;
}

void PerVoiceFxParams::setParameter(int index, float value)
{
    const PerVoiceFxType t = type();
    // NaN and infinity are dropped here because one such coefficient would spread into the filter
    // states and stay there.
    if (t == PerVoiceFxType::None || index < 0 || index > 3 || !std::isfinite(value))
        return;
    const float x = std::max(0.0f, std::min(1.0f, value));
    const float inv = m_inverseRate.get();
    // Reads any knob of the current type, clamped to 0 ... 1; for the index being set it returns
    // x.
    const auto other = [&](int i) { return std::max(0.0f, std::min(1.0f, valueOf(i, index, x))); };
    switch (t) {
    case PerVoiceFxType::None:
        break;
    case PerVoiceFxType::EQ: {
        auto& c = m_c.eq;
        // The corner depends on the sign so that boost and cut cover nearly the same band. A full
        // boost has its pole at 80 Hz and its zero at 80 * 7.94 = 635 Hz; a full cut has its pole
        // at 600 Hz and its zero at 600 * 0.126 = 76 Hz. The high shelf below mirrors this with
        // 11000 and 1600 Hz.
        if (index == 0) {
            c.lowGain = gainMinusOne(x);
            c.lowCoef = onePole((c.lowGain > 0.0f ? 80.0f : 600.0f) * inv);
        } else if (index == 1) {
            c.highGain = gainMinusOne(x);
            c.highCoef = onePole((c.highGain > 0.0f ? 11000.0f : 1600.0f) * inv);
        } else {
            // Halved because processEq feeds the band with the current plus the previous input,
            // about twice the signal at the centre frequency.
            if (index == 2)
                c.midGain = gainMinusOne(x) / 2.0f;
            // A cut is twice as wide as a boost.
            c.damping = c.midGain < 0.0f ? 1.8f : 0.9f;
            // Depends on the damping and therefore on the sign of the gain, so it is redone after
            // a gain change as well as after a frequency change.
            c.midCoef = svf(kFreq40.toValue(other(3)) * inv, c.damping);
        }
        break;
    }
    case PerVoiceFxType::ParaEQ: {
        auto& c = m_c.paraEq;
        // Recomputed in full whichever knob moved, in this order: the sign of the gain sets the
        // damping and the damping enters the coefficient. With the Q knob at 0.5 the damping is
        // 0.9 for a boost and 1.8 for a cut.
        c.gain = gainMinusOne(other(0)) / 2.0f;
        c.damping = (1.75f - 1.7f * other(2)) * (c.gain < 0.0f ? 2.0f : 1.0f);
        c.coef = svf(kFreq40.toValue(other(1)) * inv, c.damping);
        break;
    }
    case PerVoiceFxType::Filter: {
        auto& c = m_c.filter;
        if (index == 0) {
            const float w = kTwoPi * kFreq20.toValue(x) * inv;
            // The first terms of 2 sin(w / 2), continued as a straight line above w = 2.5, where
            // both give 1.85. processFilter limits the result further.
            c.base = w < 2.5f ? w - 0.0416f * w * w * w : w - 0.65f;
        } else if (index == 1) {
            // The damping, from 1 down to 0.03. It never reaches 0, so some damping is left at
            // full resonance.
            c.k = 1.0f - 0.97f * x;
        } else if (index == 2) {
            // Slope sweeps low-pass (0) through band-pass (0.5) to high-pass.
            c.highPass = x > 0.5f ? 1.0f : 0.0f;
            // How far the output leans from band-pass to the chosen end: x = 0.25 gives 0.5, half
            // low-pass and half band-pass. At x = 0.5, where highPass switches over, it is 0.
            c.mix = std::fabs(2.0f * x - 1.0f);
        } else {
            // A square that keeps its sign, giving fine control around the middle: x = 0.75 gives
            // 8, the ends give +-32. processFilter uses it in the exponent, multiplied by the
            // envelope.
            c.envAmount = 128.0f * (x - 0.5f) * std::fabs(x - 0.5f);
        }
        break;
    }
    case PerVoiceFxType::Limiter:
    case PerVoiceFxType::Comp: {
        // Both types share the formulas but keep separate sets, since prepare fills each from its
        // own turn. Drive runs from 1 to exp(4) = 54.6.
        auto& c = t == PerVoiceFxType::Limiter ? m_c.limiter : m_c.comp;
        if (index == 0)
            c.drive = std::exp(4.0f * x);
        else if (index == 1)
            c.level = x * x;
        else if (index == 2)
            c.attack = attackCoef(x, inv);
        else
            c.release = releaseCoef(x, inv);
        break;
    }
    case PerVoiceFxType::Gate: {
        auto& c = m_c.gate;
        if (index == 0) {
            // From 0.001 (-60 dB) at x = 0 to 1 (0 dB) at x = 1.
            c.threshold = std::exp((x - 1.0f) * 6.9f);
        } else if (index == 1) {
            c.range = 2.0f * x - 1.0f;
        } else if (index == 2) {
            c.attack = attackCoef(x, inv);
        } else {
            c.release = releaseCoef(x, inv);
            // processGate adds this per frame until it reaches 1, so the hold lasts from 25 ms at
            // x = 0 to 100 ms at x = 1, lengthening with the release.
            c.holdStep = (40.0f - 30.0f * x) * inv;
        }
        break;
    }
    case PerVoiceFxType::Autopan: {
        auto& c = m_c.autopan;
        // The phase spans 3 per cycle and moves once per control interval.
        if (index == 0)
            c.phaseStep = kLfoRate.toValue(x) * 3.0f * ControlInterval * inv;
        else if (index == 1)
            c.depth = depthOf(x);
        else if (index == 2)
            c.trem = depthOf(x);
        else
            c.width = x - 0.5f;
        break;
    }
    case PerVoiceFxType::Phaser: {
        auto& c = m_c.phaser;
        if (index == 0) {
            c.phaseStep = kLfoRate.toValue(x) * 2.0f * ControlInterval * inv;
        } else if (index == 1 || index == 2) {
            // Depth and Center both enter the base, so a change of either redoes the pair.
            // exp(4.605) is 100 Hz and the sweep never leaves 100 Hz ... 10 kHz: with both at 0.5
            // it runs from about 422 Hz to 2370 Hz.
            const float depth = other(1);
            c.span = 3.45375f * depth;
            c.base = std::log(kTwoPi * inv) + 4.605f + (4.605f - 3.45375f * depth) * other(2);
        } else {
            // The lower half of the knob goes from all-passed signal only (mix 1) to an equal mix;
            // the upper half keeps that mix and raises the feedback, to 0.95 at the end.
            c.mix = x < 0.5f ? 1.0f - x : 0.5f;
            c.feedback = x > 0.5f ? (x - 0.5f) * 1.9f : 0.0f;
        }
        break;
    }
    case PerVoiceFxType::Clip:
    case PerVoiceFxType::Tube: {
        auto& c = t == PerVoiceFxType::Clip ? m_c.clip : m_c.tube;
        if (index == 0)
            c.drive = 4.0f * std::exp(4.0f * x);
        else if (index == 1)
            c.tone = x > 0.99f ? 1.0f : onePole(100.0f * std::exp(5.3f * x) * inv);
        else if (index == 2)
            c.level = 0.5f * x * x;
        else if (t == PerVoiceFxType::Clip)
            c.thru = x * x;
        else
            c.crossover = onePole(kFreq40.toValue(x) * inv);
        break;
    }
    case PerVoiceFxType::Crush: {
        auto& c = m_c.crush;
        if (index == 0) {
            // The share of a held sample that passes per frame. At 1 processCrush takes a new
            // sample on every frame, so the rate reduction is off.
            c.step = x > 0.99f ? 1.0f : kFreq100.toValue(x) * inv;
        } else if (index == 1) {
            c.random = x;
        } else if (index == 2) {
            c.levels = std::exp(8.0f * x + 1.0f);
            // Keeps the sum that processCrush truncates on one side of zero while the scaled
            // sample stays below about 100. Its fraction, which moves with the knob, shifts the
            // quantiser's steps.
            c.offset = 0.1f * x + 100.001f;
        } else {
            c.mix = x * x;
        }
        break;
    }
    case PerVoiceFxType::RingMod: {
        auto& c = m_c.ringMod;
        if (index == 0)
            c.phaseStep = 2.0f * kFreq40.toValue(x) * inv;
        else if (index == 1)
            c.fmod = 2.0f * x * x * x;
        else if (index == 2)
            c.noise = x * x;
        else
            c.mix = x;
        break;
    }
    }
}

// ---------------------------------------------------------------------------
// State

void PerVoiceFxState::reset(const PerVoiceFxParams* params)
{
    // Null keeps the current binding, which is how process restarts the state after a change of
    // type. The parameters are held by pointer and must outlive the state's use of them.
    if (params)
        m_params = params;
    m_type = m_params ? m_params->type() : PerVoiceFxType::None;
    // Slots are shared between types, so a leftover from one, such as a phase, could turn up as a
    // gain or a filter state in another.
    std::fill(m_s, m_s + StateValues, 0.0f);
    if (!m_params)
        return;
    // Ramped slots start at their targets below; from zero they would fade in over the first
    // blocks of a voice.
    const PerVoiceFxParams::Coefficients& c = m_params->coefficients();
    float* s = m_s;
    switch (m_type) {
    case PerVoiceFxType::None:
        break;
    case PerVoiceFxType::EQ:
        s[10] = c.eq.lowGain;
        s[11] = c.eq.midGain;
        s[12] = c.eq.highGain;
        break;
    case PerVoiceFxType::ParaEQ:
        s[6] = c.paraEq.gain;
        break;
    case PerVoiceFxType::Filter:
        s[7] = c.filter.mix;
        break;
    case PerVoiceFxType::Limiter:
    case PerVoiceFxType::Comp: {
        const auto& d = m_type == PerVoiceFxType::Limiter ? c.limiter : c.comp;
        // Unity gain, so a quiet start passes at full level instead of rising from silence.
        s[0] = 1.0f;
        s[2] = d.drive;
        s[3] = d.level;
        break;
    }
    case PerVoiceFxType::Gate:
        // The gain stays 0, so a voice starts silent and rises at the attack rate, or at the
        // release rate once the hold has run out.
        break;
    case PerVoiceFxType::Autopan:
        // The two side gains stay 0 and climb to their first targets during the first control
        // interval.
        s[6] = c.autopan.width;
        break;
    case PerVoiceFxType::Phaser:
        s[4] = c.phaser.mix;
        s[5] = c.phaser.feedback;
        break;
    case PerVoiceFxType::Clip:
        s[2] = c.clip.drive;
        s[3] = c.clip.level;
        s[4] = c.clip.thru;
        break;
    case PerVoiceFxType::Tube:
        // Must carry the same factor of 4 as the ramp target in processTube, or each voice would
        // begin with a drive sweep.
        s[4] = 4.0f * c.tube.drive;
        s[5] = c.tube.level;
        break;
    case PerVoiceFxType::Crush:
        s[5] = c.crush.mix;
        break;
    case PerVoiceFxType::RingMod:
        s[1] = c.ringMod.mix;
        break;
    }
}

void PerVoiceFxState::process(float* frames, int count)
{
    if (!m_params || !frames || count <= 0)
        return;
    // Checked once per call, so a new type takes over at a block boundary with cleared state, and
    // the slots always match the function chosen below.
    if (m_params->type() != m_type)
        reset(nullptr);
    switch (m_type) {
    case PerVoiceFxType::None: break;
    case PerVoiceFxType::EQ: processEq(frames, count); break;
    case PerVoiceFxType::ParaEQ: processParaEq(frames, count); break;
    case PerVoiceFxType::Filter: processFilter(frames, count); break;
    case PerVoiceFxType::Limiter: processLimiter(frames, count); break;
    case PerVoiceFxType::Comp: processComp(frames, count); break;
    case PerVoiceFxType::Gate: processGate(frames, count); break;
    case PerVoiceFxType::Autopan: processAutopan(frames, count); break;
    case PerVoiceFxType::Phaser: processPhaser(frames, count); break;
    case PerVoiceFxType::Clip: processClip(frames, count); break;
    case PerVoiceFxType::Tube: processTube(frames, count); break;
    case PerVoiceFxType::Crush: processCrush(frames, count); break;
    case PerVoiceFxType::RingMod: processRingMod(frames, count); break;
    }
}

// Low and high shelves (one-pole splits) around a state-variable mid band.
void PerVoiceFxState::processEq(float* x, int n)
{
    const auto& c = m_params->coefficients().eq;
    const float step = m_params->rampStep();
    Ramp gL(m_s[10], c.lowGain, step);
    Ramp gM(m_s[11], c.midGain, step);
    Ramp gH(m_s[12], c.highGain, step);
    // Read once per block: the gains glide to new settings, while these coefficients step at the
    // block boundary.
    const float fM = c.midCoef, damping = c.damping, lowCoef = c.lowCoef, highCoef = c.highCoef;
    for (int i = 0; i < n; ++i) {
        for (int ch = 0; ch < 2; ++ch) {
            float* st = m_s + 5 * ch; // band, low, previous input, high split, low split
            const float in = x[2 * i + ch] + kGuard;
            st[0] += fM * (damping * (in + st[2] - st[0]) - st[1]);
            st[1] += fM * st[0];
            st[2] = in;
            const float m = in + gM.value() * st[0];
            st[3] += (m - st[3]) * highCoef;
            // Fed from the high split's output, not from the input: the low band is what remains
            // after two one-poles. With all three gains at 0 the output equals the input apart
            // from the guard.
            st[4] += (st[3] - st[4]) * lowCoef;
            x[2 * i + ch] = m + gH.value() * (m - st[3]) + gL.value() * st[4];
        }
        gL.advance();
        gM.advance();
        gH.advance();
    }
}

void PerVoiceFxState::processParaEq(float* x, int n)
{
    const auto& c = m_params->coefficients().paraEq;
    Ramp g(m_s[6], c.gain, m_params->rampStep());
    const float f = c.coef, damping = c.damping;
    for (int i = 0; i < n; ++i) {
        for (int ch = 0; ch < 2; ++ch) {
            // The channels use slots 0 ... 5, which is why the gain ramp sits in slot 6.
            float* st = m_s + 3 * ch; // band, low, previous input
            const float in = x[2 * i + ch];
            st[0] += f * (damping * (in + st[2] - st[0]) - st[1] + kGuard);
            st[1] += f * st[0];
            st[2] = in;
            x[2 * i + ch] = in + g.value() * st[0];
        }
        g.advance();
    }
}

// A resonant state-variable filter whose mix of outputs slides from
// low-pass through band-pass to high-pass, its frequency following the
// level every 32 frames.
void PerVoiceFxState::processFilter(float* x, int n)
{
    const auto& cs = m_params->coefficients();
    const auto& c = cs.filter;
    const float base = c.base, k = c.k, amount = c.envAmount;
    const bool highPass = c.highPass > 0.5f;
    const float attack = cs.envelopeAttack, release = cs.envelopeRelease;
    const float limit = 1.85f - 0.7f * k; // stable up to here
    float& peak = m_s[4];
    float& env = m_s[5];
    float& counter = m_s[6];
    float& f = m_s[8];
    Ramp mix(m_s[7], c.mix, m_params->rampStep());
    // Refreshed at the start of the block as well, so a moved knob is heard at once instead of at
    // the next 32-frame step.
    f = std::min(base * std::exp(amount * env), limit);
    for (int i = 0; i < n; ++i) {
        const float l = x[2 * i], r = x[2 * i + 1];
        // Follows the sum of the sides, so opposite signals cancel and do not open the filter.
        peak = std::max(peak, std::fabs(l + r));
        // The counter lives in the state, so the 32-frame spacing holds across blocks of any
        // length.
        if (++counter >= 32.0f) {
            counter = 0.0f;
            const float p = peak;
            peak = kGuard;
            env += (p - env) * (p > env ? attack : release);
            f = std::min(base * std::exp(amount * env), limit);
        }
        for (int ch = 0; ch < 2; ++ch) {
            float* st = m_s + 2 * ch; // band, low
            const float in = x[2 * i + ch];
            const float hp = in + kGuard - k * st[0] - st[1];
            st[0] += f * hp;
            st[1] += f * st[0];
            const float target = highPass ? hp : st[1];
            x[2 * i + ch] = st[0] + (target - st[0]) * mix.value();
        }
        mix.advance();
    }
}

void PerVoiceFxState::processLimiter(float* x, int n)
{
    const auto& c = m_params->coefficients().limiter;
    const float attack = c.attack, release = c.release;
    float& gain = m_s[0];
    float& detector = m_s[1];
    driveGainLevel(m_s, c, m_params->rampStep(), x, n, [&](float& a, float& b, float drive) {
        a *= drive;
        b *= drive;
        float peak = std::max(std::fabs(a), std::fabs(b));
        // Rises at once and falls at the release rate, so the gain does not follow the shape of
        // each cycle.
        if (peak < detector)
            peak = detector + (peak - detector) * release;
        detector = peak;
        // A peak of 4 asks for a gain of 0.25; anything up to 1 is left alone. The attack
        // coefficient smooths the gain in both directions.
        const float target = peak > 1.0f ? 1.0f / peak : 1.0f;
        gain += (target - gain) * attack;
    });
    // Below 1 the detector has no effect on the target, so clearing it is inaudible and ends a
    // decay that would otherwise run down into denormals.
    if (detector < 0.1f)
        detector = 0.0f;
}

void PerVoiceFxState::processComp(float* x, int n)
{
    const auto& c = m_params->coefficients().comp;
    const float attack = c.attack, release = c.release;
    float& gain = m_s[0];
    driveGainLevel(m_s, c, m_params->rampStep(), x, n, [&](float& a, float& b, float drive) {
        // The gain acts before detection: a feedback compressor.
        a *= gain * drive;
        // driveGainLevel multiplies by the updated gain once more, so the output carries roughly
        // the square of the gain.
        b *= gain * drive;
        const float e = (a + b) * (a + b);
        // With a = b = 0.35, e = 0.49 and the target is 1 - 0.24 = 0.76. The constant branch keeps
        // the target positive for loud input, where 1 - e * e would go below zero.
        const float target = e >= 0.95f ? 0.09075f : 1.0f - e * e;
        gain += (target - gain) * (target < gain ? attack : release);
    });
}

void PerVoiceFxState::processGate(float* x, int n)
{
    const auto& c = m_params->coefficients().gate;
    const float r = c.range;
    // A positive range closes the gate on quiet passages; a negative one
    // ducks the loud ones.
    const float open = r > 0.0f ? 1.0f : r + 1.000001f;
    // Range 0.6 gives open 1 and closed 0.4; range -0.6 gives open 0.4 and closed 1. The extra
    // millionth keeps a full range just above zero.
    const float closed = r > 0.0f ? 1.000001f - r : 1.0f;
    const float threshold = c.threshold, attack = c.attack, release = c.release, holdStep = c.holdStep;
    float& gain = m_s[0];
    float& hold = m_s[1];
    for (int i = 0; i < n; ++i) {
        // Either side alone opens both, so the stereo image does not shift. Each loud frame
        // restarts the hold, and the gain stands still until the hold has run out.
        if (std::fabs(x[2 * i]) > threshold || std::fabs(x[2 * i + 1]) > threshold) {
            hold = 0.0f;
            gain += (open - gain) * attack;
        } else if (hold >= 1.0f) {
            gain += (closed - gain) * release;
        } else {
            hold += holdStep;
        }
        x[2 * i] *= gain;
        x[2 * i + 1] *= gain;
    }
}

void PerVoiceFxState::processAutopan(float* x, int n)
{
    const auto& c = m_params->coefficients().autopan;
    const float phaseStep = c.phaseStep, depth = c.depth, trem = c.trem;
    float& phase = m_s[0];
    float& counter = m_s[1];
    float& gainL = m_s[2];
    float& gainR = m_s[3];
    float& incL = m_s[4];
    float& incR = m_s[5];
    Ramp width(m_s[6], c.width, m_params->rampStep());
    const float interpolation = 1.0f / PerVoiceFxParams::ControlInterval;
    for (int i = 0; i < n; ++i) {
        if (counter <= 0.0f) {
            counter = float(PerVoiceFxParams::ControlInterval);
            phase += phaseStep;
            if (phase > 1.5f)
                phase -= 3.0f;
            const float v = lfoShape(phase, depth);
            const float d = std::min(depth, 1.0f);
            // At full depth v = 0.5 gives left 1 and right 0, v = 0 gives 0.5 each and v = -0.5
            // the reverse. At depth 0 both stay 1.
            const float gl = 1.0f - (0.5f - v) * d;
            const float gr = 1.0f - (v + 0.5f) * d;
            // The tremolo reads the same phase a quarter cycle ahead (0.75 of 3), wrapped back
            // into the range lfoShape expects.
            const float t = lfoShape(phase >= 0.75f ? phase - 2.25f : phase + 0.75f, trem);
            const float tremolo = 1.0f - (0.5f - t) * std::min(trem, 1.0f);
            // Measured from the gain actually reached, so rounding in the per-frame steps does not
            // build up from interval to interval.
            incL = (gl * tremolo - gainL) * interpolation;
            incR = (gr * tremolo - gainR) * interpolation;
        }
        counter -= 1.0f;
        const float l = x[2 * i] * gainL, r = x[2 * i + 1] * gainR;
        // Width 0 changes nothing, -0.5 turns both sides into their mean, and 0.5 adds half the
        // difference to each side with opposite signs.
        const float s = (l - r) * width.value();
        x[2 * i] = l + s;
        x[2 * i + 1] = r - s;
        gainL += incL;
        gainR += incR;
        width.advance();
    }
}

// Four first-order all-passes swept by a slow LFO, mixed with the input.
void PerVoiceFxState::processPhaser(float* x, int n)
{
    const auto& c = m_params->coefficients().phaser;
    const float step = m_params->rampStep();
    const float phaseStep = c.phaseStep, span = c.span, base = c.base;
    float& phase = m_s[0];
    float& counter = m_s[1];
    float& coef = m_s[2];
    float& coefInc = m_s[3];
    Ramp mix(m_s[4], c.mix, step);
    Ramp feedback(m_s[5], c.feedback, step);
    const float interpolation = 1.0f / PerVoiceFxParams::ControlInterval;
    for (int i = 0; i < n; ++i) {
        if (counter <= 0.0f) {
            counter = float(PerVoiceFxParams::ControlInterval);
            phase += phaseStep;
            if (phase > 1.0f)
                phase -= 2.0f;
            // A parabolic wave between 0 and 1: phase 0.5 gives 1 and -0.5 gives 0, so the sweep
            // starts at the base and spans exactly c.span.
            const float lfo = 2.0f * phase * (1.0f - std::fabs(phase)) + 0.5f;
            const float target = 1.0f - std::exp(lfo * span + base);
            coefInc = (target - coef) * interpolation;
        }
        counter -= 1.0f;
        for (int ch = 0; ch < 2; ++ch) {
            float* st = m_s + 6 + 5 * ch; // previous input, then each stage's previous output
            const float in = x[2 * i + ch];
            // The feedback comes from the second stage's output of the previous frame, not from
            // the end of the chain.
            float u = in + kGuard - feedback.value() * st[2];
            for (int stage = 1; stage <= 4; ++stage) {
                // A first-order all-pass. Each slot serves as one stage's last output and the next
                // stage's last input, so st[stage] must be read before the next pass overwrites
                // it; five slots are enough for four stages.
                const float y = coef * (st[stage] - u) + st[stage - 1];
                st[stage - 1] = u;
                u = y;
            }
            st[4] = u;
            x[2 * i + ch] = in + (u - in) * mix.value();
        }
        coef += coefInc;
        mix.advance();
        feedback.advance();
    }
}

void PerVoiceFxState::processClip(float* x, int n)
{
    const auto& c = m_params->coefficients().clip;
    const float step = m_params->rampStep();
    Ramp drive(m_s[2], c.drive, step);
    Ramp level(m_s[3], c.level, step);
    Ramp thru(m_s[4], c.thru, step);
    const float tone = c.tone;
    for (int i = 0; i < n; ++i) {
        // Opposite offsets on the two sides: an asymmetric clip, its DC
        // taken out again by the -0.4 / +0.4.
        const float a = x[2 * i] * drive.value() + 0.2f, b = x[2 * i + 1] * drive.value() - 0.2f;
        // Silence gives 2 * 0.2 - 0.4 = 0, while loud input swings between -2.4 and 1.6 on the
        // left and the reverse on the right.
        const float cl = 2.0f * clamp1(a) - 0.4f + kGuard;
        const float cr = 2.0f * clamp1(b) + 0.4f + kGuard;
        m_s[0] += (cl - m_s[0]) * tone;
        m_s[1] += (cr - m_s[1]) * tone;
        x[2 * i] = x[2 * i] * thru.value() + m_s[0] * level.value();
        x[2 * i + 1] = x[2 * i + 1] * thru.value() + m_s[1] * level.value();
        drive.advance();
        level.advance();
        thru.advance();
    }
}

void PerVoiceFxState::processTube(float* x, int n)
{
    const auto& c = m_params->coefficients().tube;
    const float step = m_params->rampStep();
    Ramp drive(m_s[4], 4.0f * c.drive, step);
    Ramp level(m_s[5], c.level, step);
    const float tone = c.tone, crossover = c.crossover;
    for (int i = 0; i < n; ++i) {
        for (int ch = 0; ch < 2; ++ch) {
            float& low = m_s[ch];
            float& toneState = m_s[2 + ch];
            // Below the crossover the signal passes clean; above it a soft
            // saturation with opposite offsets on the two sides.
            const float d = x[2 * i + ch] + kGuard - low;
            // low is a one-pole low-pass of the input; d, taken before this update, is the part
            // above the crossover that gets driven.
            low += d * crossover;
            const float a = d * drive.value() + (ch == 0 ? 0.25f : -0.25f);
            // Silence gives 0.25 / 1.25 = 0.2 on the left, which the -0.2 two lines down removes
            // again; the right side does the same with signs swapped.
            const float s = a / (std::fabs(a) + 1.0f);
            toneState += (s - toneState) * tone;
            x[2 * i + ch] = (toneState + (ch == 0 ? -0.2f : 0.2f)) * level.value() + low;
        }
        drive.advance();
        level.advance();
    }
}

void PerVoiceFxState::processCrush(float* x, int n)
{
    const auto& cs = m_params->coefficients();
    const auto& c = cs.crush;
    const float stepSize = c.step, random = c.random, levels = c.levels, offset = c.offset;
    const float dc = cs.dcTracking;
    float& counter = m_s[0];
    float& heldL = m_s[1];
    float& heldR = m_s[2];
    float& dcL = m_s[3];
    float& dcR = m_s[4];
    Ramp mix(m_s[5], c.mix, m_params->rampStep());
    for (int i = 0; i < n; ++i) {
        const float l = x[2 * i], r = x[2 * i + 1];
        // At a step of 0.25 a new sample is taken every fourth frame. The remainder stays in the
        // counter, so rates that do not divide evenly are right on average.
        counter -= stepSize;
        if (counter < 0.0f) {
            counter += 1.0f;
            if (random > 0.0f)
                counter += random * m_random.nextUnipolar();
            // Truncation towards zero: the left side rounds down, the right
            // side up, so the two quantise differently.
            heldL = (std::trunc(l * levels + offset) - offset) / levels;
            heldR = (std::trunc(r * levels - offset) + offset) / levels;
        }
        // The offset truncation leaves a small constant shift in the held values; these slow
        // trackers follow it so that it can be subtracted below.
        dcL += (heldL - dcL) * dc;
        dcR += (heldR - dcR) * dc;
        x[2 * i] = l + ((heldL - dcL) - l) * mix.value();
        x[2 * i + 1] = r + ((heldR - dcR) - r) * mix.value();
        mix.advance();
    }
}

void PerVoiceFxState::processRingMod(float* x, int n)
{
    const auto& c = m_params->coefficients().ringMod;
    const float phaseStep = c.phaseStep, fmod = c.fmod, noise = c.noise;
    float& phase = m_s[0];
    Ramp mix(m_s[1], c.mix, m_params->rampStep());
    for (int i = 0; i < n; ++i) {
        const float l = x[2 * i], r = x[2 * i + 1];
        // A parabolic sine, its frequency modulated by the input itself.
        phase = std::fmod(phase + phaseStep + (l + r) * fmod + 10.0f, 2.0f);
        // Centres the phase, which spans 2 per cycle, on 0. The + 10 above is five whole cycles:
        // it keeps the argument of fmod positive under modulation without moving the phase.
        const float v = phase - 1.0f;
        // Zero at v = 0 and +-1, and +-1 at v = +-0.5.
        const float osc = 4.0f * v * (1.0f - std::fabs(v));
        const float white = 2.0f * m_random.nextUnipolar() - 1.0f;
        // One modulator serves both sides; noise 0 leaves the oscillator alone and noise 1
        // replaces it entirely.
        const float m = osc + (white - osc) * noise;
        x[2 * i] = l + (m * l - l) * mix.value();
        x[2 * i + 1] = r + (m * r - r) * mix.value();
        mix.advance();
    }
}
