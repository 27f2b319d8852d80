/*
 * Shapes one input channel, the carrier, with the spectrum of the other, the modulator, and writes
 * the same mono mix to both outputs. renderBlock splits both signals into a low and a high part;
 * the low parts go, at a decimated rate, either through a bank of band filters (analogSample) or
 * through overlapping linear-prediction frames (digitalSample), while the modulator's high level
 * gates the carrier's high part. setParameter leaves derived values and pending flags behind and
 * touches no filter state itself; renderBlock takes them up at the start of a block.
 */
#include "voice/Vocoder.h"

#include "common/EffectContract.h"
#include "voice/VoiceParameterTypes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr ParameterDescriptor kVocoderParameters[] = {
    {0, "Modulator", 0, 0.0f, "Modulator", &voxSideType, nullptr, 0},
    {1, "Mode", 0, 1.0f, "Mode", &voxVocoderModeType, nullptr, 0},
    {2, "Bands", 0, 0.5f, "Bands", &voxBandsType, nullptr, 0},
    {3, "LowBand", 0, 0.25f, "Low Band", &voxLowBandType, nullptr, 0},
    {4, "HighBand", 0, 0.793f, "High Band", &voxHighBandType, nullptr, 0},
    {5, "LogLin", 0, 0.0f, "Log / Lin", &voxPercentType, nullptr, 0},
    {6, "Resonance", 0, 0.5f, "Resonance", &voxPercentType, nullptr, 0},
    {7, "Attack", 0, 0.2f, "Attack", &voxPercentType, nullptr, 0},
    {8, "Release", 0, 0.2f, "Release", &voxPercentType, nullptr, 0},
    {9, "Formant", 0, 0.5f, "Formant Shift", &voxSignedFormantType, nullptr, 0},
    {10, "ModMix", 0, 0.0f, "Modulator Mix", &voxLevelType, nullptr, 0},
    {11, "ModHigh", 0, 0.0f, "Modulator Hi", &voxLevelType, nullptr, 0},
    {12, "VocMix", 0, 0.5f, "Vocoder Mix", &voxLevelType, nullptr, 0},
    {13, "VocHigh", 0, 0.5f, "Vocoder Hi", &voxLevelType, nullptr, 0},
    {14, "CarMix", 0, 0.0f, "Carrier Mix", &voxLevelType, nullptr, 0},
};
static_assert(sizeof(kVocoderParameters) / sizeof(kVocoderParameters[0]) == Vocoder::ParameterCount,
              "one row per parameter");

// D = int(rate / 22000): the bands and frames run near 22 to 24 kHz.
constexpr float kVocoderDecimationRate = 0.000045454544f;
constexpr float kTwoPi = 6.2831855f;
// The modulator's split sits at setFrequency(11500 / rate); the carrier's
// and the output's follow High Band: (7000 v + 11000) / rate.
constexpr float kModulatorSplit = 11500.0f;
constexpr float kHighSplitSpan = 7000.0f;
constexpr float kHighSplitBase = 11000.0f;
// Pre-emphasis of the modulator: the low-pass it subtracts.
constexpr float kDigitalEmphasisHz = 9000.0f;
constexpr float kAnalogEmphasisHz = 300.0f;
// Band gains: 28 / n of a resonance-dependent level.
constexpr float kBandGainScale = 28.0f;
// The second pair of each band runs at 0.95 of the first's coefficient.
constexpr float kSecondPair = 0.95f;
// Modulator band angles stop short of the decimated Nyquist.
constexpr float kMaxModulatorAngle = 6.0f;
// The input offsets that keep the crossovers and the analysis off zero.
constexpr float kVocoderOffset = 1e-6f;
// Frame analysis: the window's frequency is 1 / 721.
constexpr float kWindowStep = 0.0013869626f;

// Returns the positive root k of k * k + damping * c * k = 2 * c. Without damping that is 2 *
// sin(angle / 2), at which the coupled integrators in BandQuad::step ring at this angle (radians
// per step); damping lowers it slightly: angle 0.5 with damping 0.15 gives about 0.486 instead of
// 0.495.
float tuning(float angle, float damping)
{
    const float c = 1.0f - std::cos(angle);
    const float d = 0.5f * damping * c;
    return std::sqrt(2.0f * c + d * d) - d;
}

} // namespace

void Vocoder::BandQuad::clearState(int lane)
{
    for (K7FloatQuad* v : {&e1, &c1, &e2, &c2, &l1, &g1, &l2, &g2, &env})
        (*v)[lane] = 0.0f;
}

// Advances four bands by one decimated sample: a is the carrier, b the modulator. Each signal
// passes two resonators in series, (e1, c1) then (e2, c2) for the carrier and (l1, g1) then (l2,
// g2) for the modulator, and the result is the carrier's band times the modulator's envelope.
K7FloatQuad Vocoder::BandQuad::step(K7FloatQuad a, K7FloatQuad b)
{
    typedef int IntQuad __attribute__((vector_size(16)));
    e1 += (a - damping * e1 - c1) * k;
    // Uses the e1 just updated, not the old one; the formula in tuning() holds for this order.
    c1 += k * e1;
    l1 += (b - damping * l1 - g1) * m;
    g1 += m * l1;
    // The envelope follows the modulator's second pair as it was before
    // (its magnitude: the sign bit cleared, as fabs does).
    const K7FloatQuad level = K7FloatQuad(IntQuad(l2) & 0x7fffffff);
    env += (level > env ? attack : release) * (level - env);
    e2 += (damping * (e1 - e2) - c2) * k95;
    c2 += k95 * e2;
    l2 += (damping * (l1 - l2) - g2) * m95;
    g2 += m95 * l2;
    return env * e2;
}

Vocoder::Vocoder(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    initParameters(kVocoderParameters, ParameterCount, ParameterCount);
    Vocoder::prepare(streamInfo);
}

Vocoder::~Vocoder() = default;

bool Vocoder::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    // int(48000 / 22000) = 2 and int(96000 / 22000) = 4; the floor of 1 covers rates below 22 kHz.
    m_decimation = std::max(1, int(sampleRate * kVocoderDecimationRate));
    m_countdown = m_decimation;
    m_held = m_highEnvelope = m_previousModulator = m_previousCarrier = m_preEmphasisState = 0.0f;
    m_dither = k7DenormalGuard;
    m_modulatorSplit.reset();
    m_modulatorSplit.setFrequency(kModulatorSplit * sampleRateReciprocal);
    m_carrierSplit.reset();
    m_outputSplit.reset();
    std::memset(m_frames, 0, sizeof(m_frames));
    m_positionA = 0;
    m_positionB = FrameLength / 2;
    for (int i = 0; i < FrameLength; ++i)
        m_window[i] = 0.5f - 0.5f * std::cos(kTwoPi * kWindowStep * float(i + 1));
    m_latticeGain = 0.0f;
    m_lattice.configure(m_reflection, LpcOrder, &m_latticeGain, 1);
    m_lattice.clear();
    // Raises both pending flags as a side effect: the layout flag stays set, so the first rendered
    // block lays out the bands, while the clear flag is withdrawn below.
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    // With no band counted as active, layOutBands clears each band it switches on, so the band
    // state needs no clearing here.
    m_activeBands = 0;
    m_bandsToClear = 0;
    m_samplesToClear = 0;
    m_clearPending.store(false, std::memory_order_relaxed);
    m_digitalInUse = m_digital.get();
    for (K7Ramp& g : m_gains)
        g.snap();
    return true;
}

void Vocoder::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    apply(index);
}

void Vocoder::apply(int index)
{
    const float x = getParameter(index);
    // Stays true for the controls that feed layOutBands; the gains, the modulator side and the
    // mode are picked up without it and leave the bands alone.
    bool layout = true;
    switch (index) {
    case Modulator:
        m_rightModulates = x >= 0.5f;
        layout = false;
        break;
    case Mode:
        m_digital = x < 0.5f;
        m_preEmphasis = k7ShapeParameter((x < 0.5f ? kDigitalEmphasisHz : kAnalogEmphasisHz) * sampleRateReciprocal);
        m_clearPending.store(true, std::memory_order_release);
        layout = false;
        break;
    case Bands: m_bandCount = voxBandsType.toStep(x); break;
    case LowBand: m_lowAngle = voxLowBandType.toValue(x) * kTwoPi * sampleRateReciprocal; break;
    case HighBand: m_highAngle = voxHighBandType.toValue(x) * 1000.0f * kTwoPi * sampleRateReciprocal; break;
    case LogLin: m_linearShare = x * x; break;
    case Resonance: m_damping = 0.4f * (1.0f - x) * (1.0f - x) + 0.05f; break;
    case Attack: m_attack = 1.0f - std::exp(-std::exp(9.0f - 6.0f * x) * sampleRateReciprocal); break;
    case Release:
        // At 99 % and above the envelopes hold.
        m_release = x < 0.99f ? 1.0f - std::exp(-std::exp(6.0f - 6.0f * x) * sampleRateReciprocal) : 0.0f;
        break;
    // Semitones become an inverse factor: +12 gives 0.5, so the modulator is analysed an octave
    // lower for the same carrier band and its formants come out an octave higher.
    case Formant: m_formantFactor = std::exp2(-voxSignedFormantType.toValue(x) / 12.0f); break;
    case ModMix: m_gains[DryModulator].target = 4.0f * x * x; layout = false; break;
    case CarMix: m_gains[DryCarrier].target = 4.0f * x * x; layout = false; break;
    case ModHigh: m_gains[ModulatorHigh].target = 40.0f * x * x; layout = false; break;
    case VocMix: m_gains[VocoderGain].target = 1.2f * x * x; layout = false; break;
    case VocHigh: m_gains[GatedHigh].target = 500.0f * x * x; layout = false; break;
    default: layout = false; break;
    }
    if (layout)
        m_layoutPending.store(true, std::memory_order_release);
}

void Vocoder::layOutBands()
{
    const float split = (kHighSplitSpan * getParameter(HighBand) + kHighSplitBase) * sampleRateReciprocal;
    m_carrierSplit.setFrequency(split);
    m_outputSplit.setFrequency(split);
    // At least 4 bands, which keeps the divisions by n - 1 below valid.
    const int n = std::max(4, std::min(MaxBands, m_bandCount.get()));
    // Only bands that were off are cleared; those already running keep ringing through a new
    // layout.
    for (int i = m_activeBands; i < n; ++i)
        m_bands[i / 4].clearState(i % 4);
    m_activeBands = n;
    // Band j enters the alternating sum as (-1)^(n - 1 - j); lanes past the
    // bands in use not at all.
    for (int j = 0; j < MaxBands; ++j)
        m_bandSigns[j / 4][j % 4] = j >= n ? 0.0f : ((n - 1 - j) % 2 == 0 ? 1.0f : -1.0f);
    const float resonance = 1.0f - getParameter(Resonance);
    m_bandGain = (resonance * resonance * (getParameter(Bands) + 0.5f) + 0.75f) * kBandGainScale / float(n);

    const float d = float(m_decimation);
    const float low = m_lowAngle.get(), high = m_highAngle.get();
    // The angles were derived per input sample; the bands run once per m_decimation samples, so
    // they advance that many times further per step.
    const float a0 = d * low;
    const float e = d * (high - low) / float(n - 1);
    // Equal ratios between neighbours: from 100 Hz to 1600 Hz with 5 bands, q is 2 and the linear
    // step corresponds to 375 Hz. Band 1 then sits at 200 Hz with a share of 0, at 475 Hz with 1
    // and at 268.75 Hz with 0.25.
    const float q = std::pow(high / low, 1.0f / float(n - 1));
    const float share = m_linearShare.get(), damping = m_damping.get();
    const float formant = m_formantFactor.get();
    float logAngle = a0;
    for (int i = 0; i < n; ++i) {
        const float linear = a0 + float(i) * e;
        const float angle = logAngle + share * (linear - logAngle);
        BandQuad& b = m_bands[i / 4];
        const int lane = i % 4;
        b.k[lane] = tuning(angle, damping);
        b.k95[lane] = kSecondPair * b.k[lane];
        b.m[lane] = tuning(std::min(kMaxModulatorAngle, angle * formant), damping);
        b.m95[lane] = kSecondPair * b.m[lane];
        b.damping[lane] = damping;
        b.attack[lane] = m_attack.get();
        b.release[lane] = m_release.get();
        logAngle *= q;
    }
}

float Vocoder::analogSample(float a, float b)
{
    m_dither = -m_dither;
    b += m_dither;
    const K7FloatQuad aQuad = {a, a, a, a};
    const K7FloatQuad bQuad = {b, b, b, b};
    // The bands' alternating sum, b[n - 1] - b[n - 2] + ... (and the guard
    // the sum starts from, its sign by n), quad by quad and then across the
    // lanes: a short chain of additions instead of one per band.
    K7FloatQuad signedSum = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int q = 0; q < (m_activeBands + 3) / 4; ++q)
        signedSum += m_bands[q].step(aQuad, bQuad) * m_bandSigns[q];
    const float guard = m_activeBands % 2 == 0 ? k7DenormalGuard : -k7DenormalGuard;
    const float sum = ((signedSum[0] + signedSum[1]) + (signedSum[2] + signedSum[3])) + guard;
    return sum * m_gains[VocoderGain].current * m_bandGain;
}

// Runs two overlapping frame pairs, A and B. A carrier slot still holds the sample filtered one
// frame ago, so it is read out before the new carrier sample replaces it; the output therefore
// lags by FrameLength decimated samples.
float Vocoder::digitalSample(float h, float y)
{
    float* modulatorA = m_frames[0];
    float* carrierA = m_frames[1];
    float* modulatorB = m_frames[2];
    float* carrierB = m_frames[3];
    const float w = m_window[m_positionA];
    const float oA = carrierA[m_positionA];
    carrierA[m_positionA] = h;
    modulatorA[m_positionA] = y * w;
    if (++m_positionA == FrameLength) {
        analyseFrame(modulatorA, carrierA);
        m_positionA = 0;
    }
    const float oB = carrierB[m_positionB];
    carrierB[m_positionB] = h;
    // B sits half a frame away from A, so 1 - w serves as its window, and the two output weights
    // below sum to 1.
    modulatorB[m_positionB] = y * (1.0f - w);
    if (++m_positionB == FrameLength) {
        analyseFrame(modulatorB, carrierB);
        m_positionB = 0;
    }
    return (1.0f - w) * oB + w * oA;
}

void Vocoder::analyseFrame(float* modulator, float* carrier)
{
    float gain = m_gains[VocoderGain].current * kBandGainScale;
    const float formant = m_formantFactor.get();
    const float* frame = modulator;
    if (formant < 0.999f || formant > 1.001f) {
        // The modulator read faster or slower moves its formants.
        const float step = 1.0f / formant;
        // With a factor of 0.5 the step is 2: output sample 10 reads sample 20, and the second
        // half, past the end, becomes zeros. The frame's frequencies double.
        for (int i = 0; i < FrameLength; ++i) {
            const float p = float(i) * step;
            const int j = int(p);
            const float f = p - float(j);
            const float a = j < FrameLength ? modulator[j] : 0.0f;
            const float b = j + 1 < FrameLength ? modulator[j + 1] : 0.0f;
            m_scratch[i] = a + f * (b - a);
        }
        frame = m_scratch;
        gain /= formant;
    }
    const float residual = analyseLpc(m_reflection, LpcOrder, frame, FrameLength);
    m_latticeGain = residual * gain;
    m_lattice.configure(m_reflection, LpcOrder, &m_latticeGain, 1);
    // Both frame pairs share this lattice, so each frame starts from rest instead of from the
    // other pair's tail.
    m_lattice.clear();
    // No residual, as with a silent modulator frame, means there is nothing to shape with, so the
    // carrier is muted instead of filtered.
    if (residual > 0.0f)
        m_lattice.process(carrier, FrameLength, 1);
    else
        std::memset(carrier, 0, sizeof(float) * FrameLength);
}

void Vocoder::clearAfterModeChange()
{
    if (m_clearPending.exchange(false, std::memory_order_acq_rel)) {
        m_bandsToClear = MaxBands;
        m_samplesToClear = FrameLength;
    }
    m_digitalInUse = m_digital.get();
    // The mode left behind is cleared bit by bit, so it starts from rest
    // when it comes back: a band record per block, or a frame sample (of
    // all four buffers) per frame below.
    if (m_digitalInUse && m_bandsToClear > 0) {
        --m_bandsToClear;
        m_bands[m_bandsToClear / 4].clearState(m_bandsToClear % 4);
    }
}

void Vocoder::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    if (k7BeginEffectBlock(*this, f, frames) == K7EffectBlock::Silent) {
        for (K7Ramp& g : m_gains)
            g.snap();
        return;
    }
    // Must come before the loop's mode is read: it sets m_digitalInUse, which then stays fixed for
    // the block.
    clearAfterModeChange();
    for (K7Ramp& g : m_gains)
        g.begin(smoothingStep);
    // The exchange clears the flag before the parameters are read, so a change arriving during the
    // layout raises it again for the next block.
    if (m_layoutPending.exchange(false, std::memory_order_acq_rel))
        layOutBands();
    const float ticks = float(m_countdown);
    const float attackHigh = m_attack.get() / ticks;
    const float releaseHigh = m_release.get() / ticks;
    const float preEmphasis = m_preEmphasis.get();
    const bool right = m_rightModulates.get();
    const float* modIn = (right ? in[1] : in[0]) + offset;
    const float* carIn = (right ? in[0] : in[1]) + offset;
    float* outL = out[0] + offset;
    float* outR = out[1] + offset;
    const bool digital = m_digitalInUse;
    for (int i = 0; i < frames; ++i) {
        const float u = modIn[i];
        const float t = carIn[i];
        // A one-pole low-pass; subtracting it from the input on the next line leaves a high-passed
        // modulator.
        m_preEmphasisState += preEmphasis * (u - kVocoderOffset - m_preEmphasisState);
        const AllpassCrossover::Bands mod = m_modulatorSplit.step(double(u - m_preEmphasisState + k7DenormalGuard));
        const AllpassCrossover::Bands car = m_carrierSplit.step(double(t + kVocoderOffset));
        const float mL = float(mod.low), mH = float(mod.high);
        const float cL = float(car.low), cH = float(car.high);
        // Once per m_decimation samples a new held value is computed. The band path gets the sum
        // of the last two samples, a small low-pass before the rate drops; the frame path takes
        // the current one alone.
        if (--m_countdown <= 0) {
            m_countdown = m_decimation;
            if (digital)
                m_held = digitalSample(cL, mL);
            else
                m_held = analogSample(cL + m_previousCarrier, mL + m_previousModulator);
        }
        m_previousCarrier = cL;
        m_previousModulator = mL;
        const float level = std::fabs(mH);
        // The modulator's high part is not vocoded; its level opens the carrier's high part in the
        // mix below.
        m_highEnvelope += (level > m_highEnvelope ? attackHigh : releaseHigh) * (level - m_highEnvelope);
        // m_held is a staircase that changes once per m_decimation samples; the split's low output
        // smooths away the images this makes above the split.
        const float vL = float(m_outputSplit.step(double(m_held)).low);
        for (K7Ramp& g : m_gains)
            g.current += g.increment;
        const float y = u * m_gains[DryModulator].current + mH * m_gains[ModulatorHigh].current + vL
                        + m_gains[GatedHigh].current * m_highEnvelope * cH + t * m_gains[DryCarrier].current;
        outL[i] = y;
        outR[i] = y;
        if (!digital && m_samplesToClear > 0) {
            --m_samplesToClear;
            for (float* frame : m_frames)
                frame[m_samplesToClear] = 0.0f;
        }
    }
}
