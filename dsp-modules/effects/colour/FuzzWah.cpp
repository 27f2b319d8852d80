/*
 * Runs a mono fuzz and a stereo wah over two channels, block by block. apply() turns parameters
 * into coefficients and ramp targets, which renderBlock() reads at the start of a block. It copies
 * filter states and ramps into locals, runs the frames and writes them back, while wahTick() moves
 * the sweep at a slower rate through the members. A stage that is switched off keeps running until
 * its own mix has faded out; restFuzz() or restWah() then clears it. prepare() sets rates and
 * states for rendering, and the constructor calls it.
 */
#include "colour/FuzzWah.h"

#include "K7Engine/ParameterDescriptor.h"
#include "K7Engine/qvStreamInfo.h"

#include "colour/ColourParameterTypes.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace {

constexpr ParameterDescriptor kFuzzWahParameters[] = {
    {0, "Mix", 0, 1.0f, "Mix", &colPercentType, nullptr, 0},
    {1, "Order", 0, 0.0f, "Order", &colFuzzOrderType, nullptr, 0},
    {2, "Fuzz", 0, 0.0f, "Fuzz", &colOnOffType, nullptr, 0},
    {3, "FuzzMix", 0, 1.0f, "Fuzz Mix", &colPercentType, nullptr, 0},
    {4, "Drive", 0, 0.5f, "Drive", &colFuzzDriveType, nullptr, 0},
    {5, "Tone", 0, 0.5f, "Tone", &colToneFreqType, nullptr, 0},
    {6, "Output", 0, 1.0f, "Output", &colOutputLevelType, nullptr, 0},
    {7, "Wah", 0, 1.0f, "Wah", &colOnOffType, nullptr, 0},
    {8, "WahMix", 0, 1.0f, "Wah Mix", &colPercentType, nullptr, 0},
    {9, "Pedal", 0, 0.5f, "Pedal", &colPercentType, nullptr, 0},
    {10, "MinFreq", 0, 0.49f, "Min Freq", &colWahFreqType, nullptr, 0},
    {11, "MaxFreq", 0, 0.85f, "Max Freq", &colWahFreqType, nullptr, 0},
    {12, "MinReso", 0, 0.55f, "Min Reso", &colPercentType, nullptr, 0},
    {13, "MaxReso", 0, 0.33f, "Max Reso", &colPercentType, nullptr, 0},
    {14, "FilterMode", 0, 0.5f, "Filter Mode", &colWahModeType, nullptr, 0},
    {15, "ModMode", 0, 0.0f, "Mod Mode", &colWahModulationType, nullptr, 0},
    {16, "ModRate", 0, 0.75f, "Rate", &colNoteValueType, nullptr, 0},
    {17, "ModDepth", 0, 0.5f, "Depth", &colBiPercentType, nullptr, 0},
};
static_assert(sizeof(kFuzzWahParameters) / sizeof(kFuzzWahParameters[0]) == FuzzWah::ParameterCount,
              "one row per parameter");
// Rate in Env mode: how fast the envelope follows, as a percentage.
constexpr ParameterDescriptor kFuzzWahEnvelopeRate = {16, "ModRate", 0, 0.75f, "Rate", &colPercentType, nullptr, 0};

// The cubic y - 2.37037 y^3 turns over at y = 0.375, where it gives 0.375 - 0.125 = 0.25. Larger
// values fold back down, so change the two constants together.
constexpr float kFuzzThreshold = 0.375f;
constexpr float kFuzzCubic = 2.37037f;
// The sweep is computed once every this many samples.
constexpr int kWahTickLength = 33;
// The band-pass gain compensation over the sweep (ten steps of the
// normalised frequency range, the last ones repeated).
constexpr float kWahCompensation[12] = {0.34f, 0.3f, 0.29f, 0.25f, 0.25f, 0.34f,
                                        0.53f, 0.94f, 1.14f, 1.32f, 1.32f, 1.32f};
constexpr float kFuzzFloor = 1e-8f;

// w is the frequency over the sample rate. The result is near 2 pi w for small w and bends down
// from there: w = 0.1 gives 0.97 * 0.6283 = 0.609. For w above 0 it is positive up to about 0.577,
// which apply() needs for its logarithm.
float fuzzWahSweepCoefficient(float w)
{
    return (1.0f - 3.0f * w * w) * 6.283f * w;
}

// Resonance 0 gives a damping of 1.0, 0.5 gives 0.95 * 0.125 + 0.05 = 0.169 and 1 gives 0.05, a
// floor that keeps some damping at full resonance.
float fuzzWahDamping(float x)
{
    const float y = 1.0f - x;
    return 0.95f * y * y * y + 0.05f;
}

} // namespace

FuzzWah::FuzzWah(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    // prepare() reads the parameters through apply(), so they need their defaults first.
    initParameters(kFuzzWahParameters, ParameterCount, ParameterCount);
    FuzzWah::prepare(streamInfo);
}

FuzzWah::~FuzzWah() = default;

void FuzzWah::restFuzz()
{
    m_emphasis = m_level = m_band = m_low = m_post = 0.0f;
    m_clip.reset(kFuzzThreshold, 0.0f);
}

// Puts the sweep straight at the pedal's position, so that the wah starts there instead of gliding
// up from zero. It relies on coefficients already set by apply(); the LFO phase and the tick count
// stay as they are.
void FuzzWah::restWah()
{
    for (int c = 0; c < 2; ++c)
        m_wahBand[c] = m_wahLow[c] = m_wahPrevious[c] = m_wahDc[c] = 0.0f;
    m_peak = m_envelope = m_envelope2 = 0.0f;
    m_h1 = m_h2 = 0.0f;
    const float pedal = m_pedal;
    m_fc1 = m_fc2 = m_minCoefficient * std::exp(pedal * m_logRatio);
    m_damping = m_minDamping + pedal * (m_maxDamping - m_minDamping);
    m_compensation = m_mode.get() == Bandpass ? 0.0f : 1e-8f;
    m_compensationStep = 0.0f;
}

bool FuzzWah::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    // Filter coefficients of the form 2 pi f / fs: corners near 200 Hz, 50 Hz and 2.2 kHz.
    m_emphasisRate = 1250.0f * sampleRateReciprocal;
    m_followRate = 315.0f * sampleRateReciprocal;
    m_detectorRate = 14000.0f * sampleRateReciprocal;
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    for (K7Ramp& r : m_ramps)
        r.snap();
    m_fuzzActive = m_fuzzOn;
    m_wahActive = m_wahOn;
    // snap() has put the level at the knob's target; a stage that is off has to start from zero to
    // fade in later.
    if (!m_fuzzActive)
        m_ramps[FuzzLevel].current = 0.0f;
    if (!m_wahActive)
        m_ramps[WahLevel].current = 0.0f;
    restFuzz();
    restWah();
    m_difference = 0.0f;
    m_tick = 0;
    m_phase = 0.0;
    return true;
}

void FuzzWah::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    apply(index);
    // Rate's value is unchanged here, but its descriptor depends on the mode, so observers must
    // read it again.
    if (index == ModMode)
        notify(qvObserver::ParameterChanged, ModRate, getParameter(ModRate));
}

void FuzzWah::applyRate()
{
    const float x = getParameter(ModRate);
    const float fs = sampleRate;
    m_oneMinusRate = 1.0f - x;
    // wahTick() applies this once per tick, not per sample. Rate 0 gives exp(-12.2 / fs) and 1
    // gives exp(-245 / fs), a faster fall.
    m_decay = std::exp(-std::exp(3.0f * x * x + 2.5f) / fs);
    // Share of the remaining way covered per tick: 1280 / fs in LFO mode, about 0.027 at 48 kHz,
    // and 80 / fs to 1280 / fs in Env mode.
    m_smoothing = 40.0f / fs * (m_envMode.get() ? 30.0f * x + 2.0f : 32.0f);
    const double n = colCyclesPerBeat(colourStep(colNoteValueType, x));
    const qvStreamInfo* info = streamInfo();
    m_lfoIncrement = n * (info ? info->beatsPerSample() : 0.0) * 64.0;
    m_beatsPerCycle = 1.0 / n;
}

void FuzzWah::apply(int index)
{
    const float x = getParameter(index);
    const float fs = sampleRate;
    switch (index) {
    case Mix: m_ramps[OverallMix].target = x; break;
    case FuzzMix: m_ramps[FuzzLevel].target = x; break;
    case WahMix: m_ramps[WahLevel].target = x; break;
    case Pedal: m_pedal = x; break;
    case Output: m_ramps[OutputGain].target = x * x; break;
    case Order: m_fuzzFirst = colourStep(colFuzzOrderType, x) == 0; break;
    case Fuzz: m_fuzzOn = colourStep(colOnOffType, x) != 0; break;
    case Wah: m_wahOn = colourStep(colOnOffType, x) != 0; break;
    case Drive:
        // Drive 0 gives -0.5, which halves the highs above the emphasis corner; 0.5 gives 1.66 and
        // 1 gives about 98. The bias below is -0.125 up to x * x = 0.5 and shrinks to 0 at full
        // drive.
        m_ramps[DriveGain].target = std::exp(4.6f * x * x) - 1.5f;
        m_clipBias = x * x > 0.5f ? 0.25f * x * x - 0.25f : -0.125f;
        break;
    case Tone: m_ramps[ToneCoefficient].target = k7ShapeParameter(colToneFreqType.toValue(x) / fs); break;
    case MinFreq:
    case MaxFreq: {
        // Either end changes the ratio, so both are derived again. With MinFreq above MaxFreq the
        // logarithm is negative and the pedal sweeps downwards.
        const float lo = fuzzWahSweepCoefficient(colWahFreqType.toValue(getParameter(MinFreq)) / fs);
        const float hi = fuzzWahSweepCoefficient(colWahFreqType.toValue(getParameter(MaxFreq)) / fs);
        m_minCoefficient = lo;
        m_logRatio = std::log(hi / lo);
        break;
    }
    case MinReso: m_minDamping = fuzzWahDamping(x); break;
    case MaxReso: m_maxDamping = fuzzWahDamping(x); break;
    case FilterMode: {
        const int mode = colourStep(colWahModeType, x);
        m_mode = mode;
        // The filter is fed the sum of two successive samples, which doubles low frequencies; 0.5
        // takes that back in low-pass mode.
        m_gainTerm = mode == Bandpass ? 0.178f : 0.5f;
        m_dcRate = (mode == Lowpass ? 100.0f : 2000.0f) / fs;
        break;
    }
    case ModMode:
        m_envMode = colourStep(colWahModulationType, x) != 0;
        applyRate();
        break;
    case ModRate: applyRate(); break;
    // A signed square: 0.5 gives 0, 0.75 gives 0.375 and the ends give -1.5 and 1.5. Negative
    // depths turn the modulation round.
    case ModDepth: m_depth = 6.0f * (x - 0.5f) * std::fabs(x - 0.5f); break;
    default: break;
    }
}

const ParameterDescriptor* FuzzWah::getParameterDescriptor(int index) const
{
    if (index == ModRate && getParameter(ModMode) >= 0.5f)
        return &kFuzzWahEnvelopeRate;
    return qvDSP::getParameterDescriptor(index);
}

void FuzzWah::streamInfoChanged(int, double)
{
    applyRate();
}

bool FuzzWah::setData(int id, const void*, int)
{
    if (uint32_t(id) != qvFourCC("TRCC"))
        return false;
    setParameter(ModMode, 1.0f);
    return true;
}

void FuzzWah::wahTick(float peak, float compensation)
{
    float m;
    if (m_envMode.get()) {
        const float decay = m_decay;
        // Louder peaks lift the envelope at once, otherwise it decays; peaks under 0.001 do not
        // count.
        if (peak >= 0.001f && 10.0f * peak > m_envelope)
            m_envelope = 10.0f * peak;
        else
            m_envelope *= decay;
        // The second envelope falls at once with the first but rises slowly. Subtracting it keeps
        // the onsets: at Rate 0 a steady envelope settles towards 0, at Rate 1 nothing is taken
        // off.
        m_envelope2 = m_envelope < m_envelope2 ? m_envelope : m_envelope + decay * (m_envelope2 - m_envelope);
        m = m_envelope - m_oneMinusRate * m_envelope2;
    } else {
        m_phase += m_lfoIncrement.get();
        if (m_phase > 2.0)
            m_phase -= 2.0;
        // The phase runs from 0 to 2 per cycle. It is folded into a triangle s, then rounded: s =
        // 0 gives -1, 0.5 gives 0 and 1 gives 1.
        const float s = float(m_phase > 1.0 ? 2.0 - m_phase : m_phase);
        m = (6.0f - 4.0f * s) * s * s - 1.0f;
    }
    const float r = std::min(std::max(m * m_depth + m_pedal, 0.0f), 1.0f);
    const float smoothing = m_smoothing;
    m_damping += smoothing * (m_minDamping + r * (m_maxDamping - m_minDamping) - m_damping);
    m_fc1 += smoothing * (m_minCoefficient * std::exp(r * m_logRatio) - m_fc1);
    m_fc2 += smoothing * (m_fc1 - m_fc2);
    float goal;
    switch (m_mode.get()) {
    case Bandpass: {
        const float lo = getParameter(MinFreq);
        const float at = 10.0f * (lo + r * (getParameter(MaxFreq) - lo));
        // Entry i + 1 is read too, so i stops at 10. With the default range and r = 0.5, at is 6.7
        // and the gain is 0.53 + 0.7 * (0.94 - 0.53) = 0.817.
        const int i = std::min(std::max(int(at), 0), 10);
        const float frac = std::min(std::max(at - float(i), 0.0f), 1.0f);
        goal = kWahCompensation[i] + frac * (kWahCompensation[i + 1] - kWahCompensation[i]);
        m_difference = 2.0f * m_fc2 * m_fc2;
        break;
    }
    case Highpass:
        goal = 1e-8f;
        m_difference = 0.5f;
        break;
    default:
        goal = 1e-8f;
        m_difference = 0.0f;
        break;
    }
    // The gain eases towards its goal sample by sample; one tick covers 33 * 40 / 48000, about 3 %
    // of the way, at 48 kHz.
    m_compensationStep = (goal - compensation) * 40.0f * sampleRateReciprocal;
    m_peak = 1e-6f;
}

void FuzzWah::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    const bool fuzzOn = m_fuzzOn.get();
    const bool wahOn = m_wahOn.get();
    if (k7BeginEffectBlock(*this, f, frames) == K7EffectBlock::Silent) {
        for (K7Ramp& r : m_ramps)
            r.snap();
        if (!fuzzOn)
            m_ramps[FuzzLevel].current = 0.0f;
        if (!wahOn)
            m_ramps[WahLevel].current = 0.0f;
        m_fuzzActive = fuzzOn;
        m_wahActive = wahOn;
        m_level = 0.0f;
        restWah();
        return;
    }

    if (const qvStreamInfo* info = streamInfo()) {
        const double cycle = m_beatsPerCycle.get();
        // Taking the phase from the song position in each block keeps the sweep locked after a
        // jump. fmod keeps the sign, so positions before the origin first move up by whole cycles:
        // with a cycle of 1, -0.25 becomes 0.75.
        double p = info->position() - info->beatOrigin();
        if (p < 0.0)
            p += std::ceil(-p / cycle) * cycle;
        m_phase = (2.0 * std::fmod(p, cycle) + 0.05) / cycle + 0.6;
    }

    // Switching off changes the goal and not the target, so the knob's value is still there when
    // the stage comes back.
    const float fuzzMixGoal = fuzzOn ? m_ramps[FuzzLevel].target.get() : 0.0f;
    const float wahMixGoal = wahOn ? m_ramps[WahLevel].target.get() : 0.0f;
    bool ramping = m_ramps[OverallMix].begin(smoothingStep);
    ramping |= m_ramps[OutputGain].begin(smoothingStep);
    if (fuzzOn || m_fuzzActive) {
        ramping |= m_ramps[DriveGain].begin(smoothingStep);
        ramping |= m_ramps[ToneCoefficient].begin(smoothingStep);
        K7Ramp& mix = m_ramps[FuzzLevel];
        mix.increment = (fuzzMixGoal - mix.current) * smoothingStep;
        if (std::fabs(mix.increment) < K7Ramp::SnapBelow) {
            mix.current = fuzzMixGoal;
            mix.increment = 0.0f;
        } else {
            ramping = true;
        }
        // A stage that was switched off stays active while its level is above 1e-6, so it fades
        // instead of stopping dead.
        m_fuzzActive = fuzzOn || mix.current > 1e-6f;
    }
    if (wahOn || m_wahActive) {
        K7Ramp& mix = m_ramps[WahLevel];
        mix.increment = (wahMixGoal - mix.current) * smoothingStep;
        if (std::fabs(mix.increment) < K7Ramp::SnapBelow) {
            mix.current = wahMixGoal;
            mix.increment = 0.0f;
        } else {
            ramping = true;
        }
        m_wahActive = wahOn || mix.current > 1e-6f;
    }
    const bool fuzzActive = m_fuzzActive;
    const bool wahActive = m_wahActive;
    const bool fuzzFirst = m_fuzzFirst;
    const int mode = m_mode;
    const float gainTerm = m_gainTerm, dcRate = m_dcRate;

    // The wah's and the detector's states in locals: as members the output
    // pointers might alias them. The sweep tick reads the peak and the
    // compensation and sets the sweep's values, which are read back after it.
    float band[2] = {m_wahBand[0], m_wahBand[1]}, low[2] = {m_wahLow[0], m_wahLow[1]};
    float previous[2] = {m_wahPrevious[0], m_wahPrevious[1]}, dc[2] = {m_wahDc[0], m_wahDc[1]};
    float h1 = m_h1, h2 = m_h2, peak = m_peak, compensation = m_compensation;
    float compensationStep = m_compensationStep, fc2 = m_fc2, damping = m_damping, difference = m_difference;
    int tick = m_tick;
    const float detectorRate = m_detectorRate;

    // The ramps and the fuzz's states in locals as well, for the same reason.
    float ramp[RampCount], rampStep[RampCount];
    for (int r = 0; r < RampCount; ++r) {
        ramp[r] = m_ramps[r].current;
        rampStep[r] = m_ramps[r].increment;
    }
    float emphasis = m_emphasis, level = m_level, fuzzBand = m_band, fuzzLow = m_low, post = m_post;
    ClipStage clip = m_clip;
    const float bias = m_clipBias, emphasisRate = m_emphasisRate, followRate = m_followRate;
    // The fuzz stage on a signal o; answers the fuzz signal at the output level.
    auto fuzz = [&](float o, float outputGain) {
        emphasis += emphasisRate * (o - emphasis);
        float v = o + ramp[DriveGain] * (o - emphasis);
        level += followRate * (std::fabs(v) - level);
        if (level > 1.0f)
            v /= level;
        const float c = clip.process(v + bias);
        const float tone = ramp[ToneCoefficient];
        fuzzBand += tone * (c - bias - fuzzBand - fuzzLow);
        fuzzLow += tone * fuzzBand;
        const float z = fuzzLow - kFuzzCubic * fuzzLow * fuzzLow * fuzzLow;
        post += followRate * (z - post);
        // post follows the slow part of z, so the difference drops the offset that biased clipping
        // can leave.
        return (z - post) * outputGain;
    };
    const float* inL = in[0] + offset;
    const float* inR = in[1] + offset;
    float* outL = out[0] + offset;
    float* outR = out[1] + offset;
    // One frame; the wah's sweep ticks in it where SweepTick is set (its
    // call would otherwise force every state through memory in each frame).
    auto frame = [&](int i, auto sweepTick) {
        if (ramping) {
            for (int r = 0; r < RampCount; ++r)
                ramp[r] += rampStep[r];
        }
        const float dryL = inL[i];
        const float dryR = inR[i];
        const float o = dryL + dryR;
        // This is the high-pass output of a two-stage filter, so the envelope responds mainly to
        // content above about 2 kHz.
        const float e = o - h2 - h1 + 1e-8f;
        peak = std::max(peak, e);
        h1 += detectorRate * e;
        h2 += detectorRate * h1;

        float x[2] = {dryL, dryR};
        const float outputGain = ramp[OutputGain];
        // fuzz() advances its states with each call and may run once per frame; this branch and
        // the one after the wah exclude each other.
        if (fuzzActive && fuzzFirst) {
            const float fz = fuzz(o, outputGain);
            const float mix = ramp[FuzzLevel];
            x[0] += mix * (fz - x[0]);
            x[1] += mix * (fz - x[1]);
        }
        if (wahActive) {
            if (decltype(sweepTick)::value) {
                tick = kWahTickLength - 1;
                wahTick(peak, compensation);
                peak = m_peak;
                compensationStep = m_compensationStep;
                fc2 = m_fc2;
                damping = m_damping;
                difference = m_difference;
            }
            compensation += compensationStep;
            const float mix = ramp[WahLevel];
            for (int c = 0; c < 2; ++c) {
                const float v = x[c];
                // The order counts: band takes in the new hp, then low takes in the new band. dc
                // trails low, and its removal below strips the offset from the low-pass.
                const float hp = v + previous[c] - low[c] - damping * band[c];
                band[c] += fc2 * hp;
                low[c] += fc2 * band[c] + 1e-8f;
                dc[c] += dcRate * (low[c] - dc[c]);
                const float u = mode == Highpass ? hp : low[c] - dc[c];
                const float wet = (previous[c] - v) * difference + compensation * band[c] + u * gainTerm;
                previous[c] = v;
                x[c] = v + mix * (wet - v);
            }
        }
        if (fuzzActive && !fuzzFirst) {
            const float fz = fuzz(x[0] + x[1], outputGain);
            const float mix = ramp[FuzzLevel];
            x[0] += mix * (fz - x[0]);
            x[1] += mix * (fz - x[1]);
        }
        const float overall = ramp[OverallMix];
        outL[i] = dryL + overall * (x[0] - dryL);
        outR[i] = dryR + overall * (x[1] - dryR);
    };
    // The sweep ticks every kWahTickLength frames of the wah: the frames
    // between run without it. tick counts the frames before the next one.
    for (int i = 0; i < frames;) {
        // With tick = 10 and 64 frames, ten frames run plain, frame 10 ticks, 32 run plain, frame
        // 43 ticks and the last 20 run plain, which leaves tick = 12 for the next block.
        const int plain = wahActive ? std::min(tick, frames - i) : frames - i;
        for (const int end = i + plain; i < end; ++i)
            frame(i, std::false_type());
        if (wahActive)
            tick -= plain;
        if (i < frames) {
            frame(i, std::true_type());
            ++i;
        }
    }
    for (int c = 0; c < 2; ++c) {
        m_wahBand[c] = band[c];
        m_wahLow[c] = low[c];
        m_wahPrevious[c] = previous[c];
        m_wahDc[c] = dc[c];
    }
    m_h1 = h1;
    m_h2 = h2;
    m_peak = peak;
    m_compensation = compensation;
    m_tick = tick;
    for (int r = 0; r < RampCount; ++r)
        m_ramps[r].current = ramp[r];
    m_emphasis = emphasis;
    m_level = level;
    m_band = fuzzBand;
    m_low = fuzzLow;
    m_post = post;
    m_clip = clip;

    if (fuzzActive) {
        for (float* s : {&m_emphasis, &m_level, &m_post}) {
            if (std::fabs(*s) < kFuzzFloor)
                *s = 0.0f;
        }
        // Judged as a pair, since one can pass through zero while the other still holds signal.
        if (std::fabs(m_band) + std::fabs(m_low) < kFuzzFloor)
            m_band = m_low = 0.0f;
    } else {
        restFuzz();
        m_ramps[DriveGain].snap();
        m_ramps[FuzzLevel].current = 0.0f;
        // When any ramp moves, the frames add every step, so a leftover one would lift a stage
        // that is off.
        m_ramps[FuzzLevel].increment = 0.0f;
    }
    if (!wahActive) {
        restWah();
        m_ramps[WahLevel].current = 0.0f;
        m_ramps[WahLevel].increment = 0.0f;
    }
}
