/*
 * Reduces sample rate and bit depth by holding the input for a varying period and quantising each
 * value it takes. Control calls pass through setParameter to apply, which turns a stored 0 ... 1
 * value into a relaxed member or a ramp target; renderBlock picks these up at its next block.
 * Inside the sample loop a slow tick updates envelope, LFO and hold period, while a counter
 * decides when holdValue takes a new value. prepare must run before rendering, since it sets the
 * tick length and period limit that the loop and applyRate rely on.
 */
#include "colour/Decimator.h"

#include "K7Engine/qvStreamInfo.h"

#include "colour/ColourParameterTypes.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace {

// Row order must follow the Parameter enum, whose values index the table. The defaults are
// positions from 0 to 1, not units: both depths start at 0.5, where their curves in apply cross
// zero, so nothing is modulated.
constexpr ParameterDescriptor kDecimatorParameters[] = {
    {0, "BitDepth", 0, 1.0f, "Bit Depth", &colBitDepthType, nullptr, 0},
    {1, "Clip", 0, 0.0f, "Clip", &colClipType, nullptr, 0},
    {2, "Rectify", 0, 0.0f, "Rectify", &colPercentType, nullptr, 0},
    {3, "Noise", 0, 0.0f, "Noise Mod", &colPercentType, nullptr, 0},
    {4, "SampleRate", 0, 1.0f, "Sample Rate", &colHoldRateType, nullptr, 0},
    {5, "AntiAlias", 0, 0.0f, "Anti-Alias", &colOnOffType, nullptr, 0},
    {6, "PreFilter", 0, 0.5f, "Pre", &colFilterFsType, nullptr, 0},
    {7, "PostFilter", 0, 0.75f, "Post", &colFilterFsType, nullptr, 0},
    {8, "LfoSync", 0, 0.0f, "LFO Sync", &colOnOffType, nullptr, 0},
    {9, "LfoRate", 0, 0.5f, "LFO Rate", &colLfoRateType, nullptr, 0},
    {10, "LfoWave", 0, 0.0f, "LFO Wave", &colLfoWaveType, nullptr, ParameterDescriptor::StructureFlags},
    {11, "LfoDepth", 0, 0.5f, "LFO Depth", &colBiPercentType, nullptr, 0},
    {12, "EnvAttack", 0, 0.33f, "Env Attack", &colEnvelopeTimeType, nullptr, 0},
    {13, "EnvRelease", 0, 0.33f, "Env Release", &colEnvelopeTimeType, nullptr, 0},
    {14, "EnvDepth", 0, 0.5f, "Env Depth", &colBiPercentType, nullptr, 0},
    {15, "Mix", 0, 1.0f, "Mix", &colPercentType, nullptr, 0},
    {16, "DcBias", 0, 0.5f, "DC Bias", &colDcBiasType, nullptr, 0},
};
static_assert(sizeof(kDecimatorParameters) / sizeof(kDecimatorParameters[0]) == Decimator::ParameterCount,
              "one row per parameter");
// LFO Rate while synced: a note value.
constexpr ParameterDescriptor kDecimatorSyncedRate = {9, "LfoRate", 0, 0.5f, "LFO Rate", &colNoteValueType,
                                                      nullptr, 0};

// Reseeding with a constant makes the random waves and the noise repeat identically after each
// prepare.
constexpr uint32_t kDecimatorSeed = 1;
// The modulation tick, in seconds.
constexpr float kDecimatorTick = 0.00073f;
// The hold period's upper limit: rate / 440 (a hold rate of 440 Hz).
constexpr float kDecimatorLowestRate = 440.0f;
// The integrated steps leak towards 0 at this rate (per second, times the
// sample period), so that rounding cannot build up a drift.
constexpr float kDecimatorLeak = 100.0f;
constexpr float kDecimatorDcFloor = 1e-8f;

} // namespace

Decimator::Decimator(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    // The first count is one short of the table and so leaves out its last row, DcBias; a
    // parameter added behind it would change which row that is. This call precedes prepare because
    // prepare reads every parameter back through apply.
    initParameters(kDecimatorParameters, ParameterCount - 1, ParameterCount);
    Decimator::prepare(streamInfo);
}

Decimator::~Decimator() = default;

void Decimator::clearAntiAlias()
{
    for (AntiAliasChannel& c : m_aa)
        c = AntiAliasChannel();
}

bool Decimator::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    m_random.setSeed(kDecimatorSeed);
    m_holdCounter = 0.5f;
    m_tick = 1;
    // At 48000 Hz this gives int(35.04) = 35 samples. The minimum of 1 matters because renderBlock
    // divides by the tick length.
    m_tickLength = std::max(1, int(kDecimatorTick * sampleRate));
    m_maxPeriod = sampleRate / kDecimatorLowestRate;
    m_dcRate = kDecimatorLeak * sampleRateReciprocal;
    m_peak = m_envelope = 0.0f;
    m_held[0] = m_held[1] = m_dc[0] = m_dc[1] = 0.0f;
    m_phase = 0.0;
    m_randomValue = m_previousRandom = 0.0f;
    m_holdPeriod = 1.0f;
    clearAntiAlias();
    // Needs the tick length set above, as applyRate multiplies by it. Snapping comes afterwards so
    // that the ramps start on the fresh targets instead of gliding from old ones.
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    for (K7Ramp& r : m_ramps)
        r.snap();
    // Clip compensation has no parameter of its own and follows the clip gain. Both formulas meet
    // at a gain of 4, where 0.5 / 4 = 0.125.
    const float clip = m_ramps[ClipGain].current;
    m_ramps[ClipCompensation].target = clip > 4.0f ? 0.125f : 0.5f / clip;
    m_ramps[ClipCompensation].snap();
    m_step = m_stepTarget;
    m_rampFlag.clear();
    return true;
}

void Decimator::setParameter(int index, float value)
{
    if (index == DcBias) {
        // NaN fails this comparison and leaves the stored value as it was; other values are
        // limited to 0 ... 1.
        if (value == value)
            storeValue(index, std::min(std::max(value, 0.0f), 1.0f));
    } else {
        qvDSP::setParameter(index, value);
    }
    apply(index);
    // The sync switch also changes which descriptor LFO Rate uses, so its listener is told
    // although its value stays the same.
    if (index == LfoSync)
        notify(qvObserver::ParameterChanged, LfoRate, getParameter(LfoRate));
}

// Computes the phase advance per tick, not per sample. The waves from Morse upwards in the enum
// run at double speed, so they draw two random values per cycle: 1 Hz at 48000 Hz with 35-sample
// ticks gives 35 / 48000 x 2, about 0.00146. Synced without stream info, the increment is 0.
void Decimator::applyRate()
{
    const float x = getParameter(LfoRate);
    const int wave = m_wave;
    const double doubling = wave >= Morse ? 2.0 : 1.0;
    const qvStreamInfo* info = streamInfo();
    double perSample;
    if (m_sync.get()) {
        const double cycles = colCyclesPerBeat(colourStep(colNoteValueType, x));
        m_cyclesPerBeat = cycles * doubling;
        perSample = cycles * (info ? info->beatsPerSample() : 0.0);
    } else {
        perSample = double(colLfoRateType.toValue(x)) / double(sampleRate);
    }
    m_increment = perSample * double(m_tickLength) * doubling;
}

// Cases that break have set a ramp target and raise the ramp flag; those that return have stored a
// value the next block reads directly, without smoothing.
void Decimator::apply(int index)
{
    const float x = getParameter(index);
    switch (index) {
    case BitDepth: {
        // The level count grows from 1 at x = 0 to about 8.4 million at x = 1. The step is its
        // reciprocal but stays at 0.25 below four levels, so the coarsest settings do not get ever
        // larger steps.
        const float v = std::exp(15.942f * x * x);
        m_levels = v;
        m_stepTarget = v < 4.0f ? 0.25f : 1.0f / v;
        return;
    }
    case Clip: m_ramps[ClipGain].target = std::exp(4.605f * x); break;
    // The curve runs 0, 1/3, 1 for x = 0, 0.5, 1. At 1/3 holdValue cancels negative levels
    // exactly, so the middle position is half-wave rectification and the top is full-wave.
    case Rectify: m_ramps[RectifyAmount].target = x + 0.66667f * (x * x - x); break;
    case Noise: m_noise = x * x; return;
    // Natural log of the unmodulated hold period in samples, for a rate of 500 x 100^x Hz. At
    // 48000 Hz and x = 0.5 the rate is 5000 Hz and the period 9.6. Staying in logs lets LFO and
    // envelope simply be subtracted before one exp.
    case SampleRate: m_logRatio = -std::log(500.0f * sampleRateReciprocal) - 4.60517f * x; return;
    case AntiAlias: m_antiAlias = x >= 0.5f; return;
    // Spans 0.8 ... 12.8 with 3.2 in the middle. The render loop divides it by the hold period, so
    // the filters follow the modulated rate.
    case PreFilter: m_preFactor = 3.2f * std::exp((x - 0.5f) * 2.7726f); return;
    case PostFilter: m_postFactor = 3.2f * std::exp((x - 0.5f) * 2.7726f); return;
    case LfoSync:
        m_sync = colourStep(colOnOffType, x) != 0;
        applyRate();
        return;
    case LfoRate: applyRate(); return;
    case LfoWave:
        m_wave = colourStep(colLfoWaveType, x);
        applyRate();
        return;
    case LfoDepth: {
        const float d = 2.0f * x - 1.0f;
        // The cube gives fine control around the centre: x = 0.75 yields 0.576, a rate factor of
        // 1.78 at full LFO, while x = 1 yields a factor of 100.
        m_lfoDepth = 4.60517f * d * d * d;
        return;
    }
    // The resulting coefficient is applied once per tick in renderBlock, not once per sample.
    case EnvAttack: m_attack = 1.0f - std::exp(-std::exp(10.0f - 9.0f * x) * sampleRateReciprocal); return;
    case EnvRelease: m_release = 1.0f - std::exp(-std::exp(10.0f - 9.0f * x) * sampleRateReciprocal); return;
    // A square that keeps its sign: x = 0.75 gives 2.303, so an envelope of 1 raises the hold rate
    // tenfold.
    case EnvDepth: m_envDepth = 36.84136f * (x - 0.5f) * std::fabs(x - 0.5f); return;
    case Mix: m_ramps[MixLevel].target = x; break;
    // The added 100 keeps small negative inputs positive when holdValue truncates, so steps around
    // zero are equally wide. With a bias of 0.5, silence becomes 100 - 100.5 = -0.5 step, an
    // offset the DC filter later removes.
    case DcBias: m_offset = colDcBiasType.toValue(x) + 100.0f; return;
    default: return;
    }
    m_rampFlag.raise();
}

const ParameterDescriptor* Decimator::getParameterDescriptor(int index) const
{
    if (index == LfoRate && getParameter(LfoSync) >= 0.5f)
        return &kDecimatorSyncedRate;
    return qvDSP::getParameterDescriptor(index);
}

void Decimator::streamInfoChanged(int, double)
{
    if (m_sync.get())
        applyRate();
}

// Results lie in 0 ... 1 for phases and random values in that range. The sine is two parabolas
// passing 0.5, 1, 0.5, 0 at the quarter points; the default case, Random, glides from the previous
// value to the current one.
float Decimator::lfoValue(int wave, double phase, float current, float previous)
{
    const float p = float(phase);
    switch (wave) {
    case Sine: return p < 0.5f ? 1.0f - 8.0f * (p - 0.25f) * (p - 0.25f) : 8.0f * (p - 0.75f) * (p - 0.75f);
    case Triangle: return p < 0.5f ? 2.0f * p : 2.0f - 2.0f * p;
    case Saw: return p;
    case Square: return p < 0.5f ? 1.0f : 0.0f;
    case Morse: return current > 0.5f ? 1.0f : 0.0f;
    case SampleHold: return current;
    default: return (1.0f - p) * (previous - current) + current;
    }
}

// Called once per tick. Only a wrap draws a new random value, from the same generator the noise
// uses.
float Decimator::lfoStep()
{
    m_phase += m_increment.get();
    if (m_phase > 1.0) {
        m_phase -= 1.0;
        m_previousRandom = m_randomValue;
        m_randomValue = m_random.nextUnipolar();
    }
    return lfoValue(m_wave, m_phase, m_randomValue, m_previousRandom);
}

// Noise, clip, quantisation and rectification of one value taken at a hold
// instant; r is the noise draw of this side.
inline float Decimator::holdValue(float n, float r, const float* v, const Quantiser& q, bool drive)
{
    float y = n;
    if (drive) {
        // Noise only lowers the gain: an amount of 0.5 with a draw of 0.2 gives 0.6.
        n *= 1.0f + q.noise * (r - 1.0f);
        const float c = v[ClipGain];
        // The difference of absolutes is twice c x n limited to +-1. Up to a gain of 4,
        // compensation keeps quiet signals at their level: c = 2 passes 0.3 as 0.3 and clips at
        // 0.5. Beyond 4 the ceiling stays at 0.25 and quiet signals get louder.
        y = v[ClipCompensation] * (std::fabs(c * n + 1.0f) - std::fabs(c * n - 1.0f));
    }
    // Truncated toward zero as an integer conversion does; limited first so
    // that no value, however loud, leaves the integer range.
    const float scaled = std::min(std::max(y * q.levels + q.offset, -1e9f), 1e9f);
    const float level = (float(int(scaled)) - q.offset) * q.step;
    return level + v[RectifyAmount] * (2.0f * std::fabs(level) - level);
}

void Decimator::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    const bool sync = m_sync.get();
    if ((f & qelPlugin::InputSilent) && tailCountdown < 1) {
        f |= qelPlugin::OutputSilent;
        // A free-running LFO moves on by whole ticks during silence; a synced one is recomputed
        // from the song position when sound returns.
        if (!sync) {
            const double steps = double(frames / m_tickLength);
            m_phase = std::fmod(m_phase + steps * m_increment.get(), 1.0);
        }
        m_peak = m_envelope = 0.0f;
        return;
    }
    k7BeginEffectBlock(*this, f, frames);

    const int wave = m_wave;
    if (sync) {
        if (const qvStreamInfo* info = streamInfo()) {
            double p = std::fmod(1.0 + (info->position() - info->beatOrigin()) * m_cyclesPerBeat.get(), 1.0);
            if (p < 0.0)
                p += 1.0;
            // If the cycle restarted between blocks, say from 0.98 to 0.02, the phase becomes 1.02
            // so that lfoStep still sees the wrap and draws a new random value.
            if (wave != Random && p < m_phase - 0.9)
                p += 1.0;
            m_phase = p;
        }
    }
    const float clipTarget = m_ramps[ClipGain].target;
    m_ramps[ClipCompensation].target = clipTarget <= 4.0f ? 0.5f / clipTarget : 0.125f;
    bool ramping = false;
    bool clipRamping = false;
    m_rampFlag.take();
    for (int r = 0; r < RampCount; ++r) {
        const bool moving = m_ramps[r].begin(smoothingStep);
        ramping |= moving;
        if (r == ClipGain)
            clipRamping = moving;
    }
    // A moving clip gain counts as well, so a ramp starting or ending near 1 is not cut off. Noise
    // needs this path even without clipping, since holdValue applies it there.
    const bool drive = m_ramps[ClipGain].current > 1.01f || clipRamping || m_noise.get() > 0.01f;
    m_step = m_stepTarget;

    Quantiser quantiser;
    quantiser.levels = m_levels;
    quantiser.offset = m_offset;
    quantiser.step = m_step;
    quantiser.noise = m_noise;
    const bool antiAlias = m_antiAlias.get();
    const float logRatio = m_logRatio, lfoDepth = m_lfoDepth, envDepth = m_envDepth;
    const float attack = m_attack, release = m_release;
    const float preFactor = m_preFactor, postFactor = m_postFactor;
    float g1 = std::min(1.0f, preFactor / m_holdPeriod), h1 = std::min(1.0f, postFactor / m_holdPeriod);
    float v[RampCount];
    for (int r = 0; r < RampCount; ++r)
        v[r] = m_ramps[r].current;

    // Hot state in locals: as members the output pointers might alias them.
    float peak = m_peak;
    float holdCounter = m_holdCounter;
    float held[2] = {m_held[0], m_held[1]};
    float dc[2] = {m_dc[0], m_dc[1]};
    int tick = m_tick;
    const float dcRate = m_dcRate;
    const float* inL = in[0] + offset;
    const float* inR = in[1] + offset;
    float* outL = out[0] + offset;
    float* outR = out[1] + offset;
    // The loop, specialised by mode, drive and ramping.
    auto loop = [&](auto antiAliasTag, auto driveTag, auto rampingTag) {
        constexpr bool AntiAlias = decltype(antiAliasTag)::value;
        constexpr bool Drive = decltype(driveTag)::value;
        constexpr bool Ramping = decltype(rampingTag)::value;
        for (int i = 0; i < frames; ++i) {
            if (Ramping) {
                for (int r = 0; r < RampCount; ++r)
                    v[r] += m_ramps[r].increment;
            }
            const float dryL = inL[i];
            const float dryR = inR[i];
            float xL = dryL, xR = dryR;
            if (AntiAlias) {
                const float g2 = 1.7f * g1;
                for (int c = 0; c < 2; ++c) {
                    AntiAliasChannel& a = m_aa[c];
                    // Saved before the filter runs, so that a hold instant can interpolate between
                    // both frames.
                    a.previousInput = a.b2;
                    const float x = (c == 0 ? dryL : dryR) + k7DenormalGuard;
                    a.a1 += (x - a.b1 - a.a1) * g1;
                    a.b1 += a.a1 * g1;
                    a.a2 += (a.b1 - 0.32f * a.a2 - a.b2 + a.b1Previous) * g2;
                    a.b2 += a.a2 * g2;
                    a.b1Previous = a.b1;
                }
                xL = m_aa[0].b2;
                xR = m_aa[1].b2;
            }
            // The detector follows the sum of both sides, so equal signals of opposite sign cancel
            // and do not move the envelope.
            peak = std::max(peak, std::fabs(xL + xR));
            if (--tick <= 0) {
                tick = m_tickLength;
                m_envelope += (peak - m_envelope) * (peak > m_envelope ? attack : release);
                // The peak decays instead of resetting, carrying a loud moment over several ticks.
                peak = 0.9f * peak + 1e-8f;
                const float lfo = lfoStep();
                const float p = std::exp(logRatio - lfo * lfoDepth - m_envelope * envDepth);
                // A period of at least 1 guarantees that one addition brings the counter back to 0
                // or above, so a frame never needs two hold instants.
                m_holdPeriod = std::min(std::max(p, 1.0f), m_maxPeriod);
                g1 = std::min(1.0f, preFactor / m_holdPeriod);
                h1 = std::min(1.0f, postFactor / m_holdPeriod);
            }
            holdCounter -= 1.0f;
            if (holdCounter < 0.0f) {
                // Where between the previous frame and this one the instant
                // fell: the counter reached 0 that far along.
                const float fraction = holdCounter + 1.0f;
                // Adding the period, not assigning it, carries the fraction over: a period of 2.5
                // gives alternating gaps of 3 and 2 frames.
                holdCounter += m_holdPeriod;
                float r = 0.0f, r2 = 0.0f;
                if (Drive) {
                    r = m_random.nextUnipolar();
                    // Half a turn away from r, so one draw gives the sides different noise: 0.7
                    // becomes 0.2.
                    r2 = r > 0.5f ? r - 0.5f : r + 0.5f;
                }
                if (AntiAlias) {
                    for (int c = 0; c < 2; ++c) {
                        AntiAliasChannel& a = m_aa[c];
                        const float taken = a.previousInput + fraction * (a.b2 - a.previousInput);
                        const float q = holdValue(taken, c == 0 ? r : r2, v, quantiser, Drive);
                        // Only the change from the last level enters the buffer; the integration
                        // below rebuilds the level from these steps, so quantised must be updated
                        // after this line.
                        a.steps.addStep(fraction, q - a.quantised);
                        a.quantised = q;
                    }
                } else {
                    held[0] = holdValue(xL, r, v, quantiser, Drive);
                    held[1] = holdValue(xR, r2, v, quantiser, Drive);
                }
            }
            float wet[2] = {held[0], held[1]};
            if (AntiAlias) {
                const float h2 = 1.7f * h1;
                for (int c = 0; c < 2; ++c) {
                    AntiAliasChannel& a = m_aa[c];
                    a.held += a.steps.take() + 1e-8f - a.held * dcRate;
                    // The second stage adds two successive d1 values and settles at twice d1; the
                    // 0.5 here makes up for that.
                    a.c1 += (0.5f * a.held - a.d1 - a.c1) * h1;
                    a.d1 += a.c1 * h1;
                    a.c2 += (a.d1 - 0.32f * a.c2 - a.d2 + a.d1Previous) * h2;
                    a.d2 += a.c2 * h2;
                    a.d1Previous = a.d1;
                    wet[c] = a.d2;
                }
            }
            // A slow low-pass tracks the offset left by bias and rectification, and subtracting it
            // forms a high-pass at about 16 Hz.
            dc[0] += (wet[0] - dc[0]) * dcRate;
            dc[1] += (wet[1] - dc[1]) * dcRate;
            outL[i] = dryL + v[MixLevel] * ((wet[0] - dc[0]) - dryL);
            outR[i] = dryR + v[MixLevel] * ((wet[1] - dc[1]) - dryR);
        }
    };
    using Yes = std::true_type;
    using No = std::false_type;
    if (antiAlias) {
        if (drive)
            ramping ? loop(Yes(), Yes(), Yes()) : loop(Yes(), Yes(), No());
        else
            ramping ? loop(Yes(), No(), Yes()) : loop(Yes(), No(), No());
    } else {
        if (drive)
            ramping ? loop(No(), Yes(), Yes()) : loop(No(), Yes(), No());
        else
            ramping ? loop(No(), No(), Yes()) : loop(No(), No(), No());
    }
    m_peak = peak;
    m_holdCounter = holdCounter;
    m_held[0] = held[0];
    m_held[1] = held[1];
    m_dc[0] = dc[0];
    m_dc[1] = dc[1];
    m_tick = tick;
    if (ramping) {
        for (int r = 0; r < RampCount; ++r)
            m_ramps[r].current = v[r];
    }
    // Keeps the filters and pending steps at rest while the mode is off, so switching it on does
    // not replay old signal.
    if (!antiAlias)
        clearAntiAlias();
    for (float& dc : m_dc) {
        if (std::fabs(dc) < kDecimatorDcFloor)
            dc = 0.0f;
    }
}
