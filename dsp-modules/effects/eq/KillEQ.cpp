/*
 * Turns ten normalised parameters into three band gains and two crossover frequencies, then
 * renders stereo blocks from them. Control calls go through apply, which stores only targets and
 * raises a ramp flag or bumps a change counter; renderBlock picks both up before it renders. The
 * output level has no stage of its own: it is multiplied into the band gains, so a change of
 * output re-targets the bands.
 */
#include "eq/KillEQ.h"

#include "common/EffectParameterTypes.h"
#include "eq/EqParameterTypes.h"

#include "K7Dsp/AllpassCrossoverPair.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr ParameterDescriptor kKillEqParameters[] = {
    {0, "Low", 0, 0.0f, "Low", &eqKillSwitchType, nullptr, 0},
    {1, "Mid", 0, 0.0f, "Mid", &eqKillSwitchType, nullptr, 0},
    {2, "High", 0, 0.0f, "High", &eqKillSwitchType, nullptr, 0},
    {3, "LowGain", 0, 0.5f, "Low Gain", &eqKillGainType, nullptr, 0},
    {4, "LowFreq", 0, 0.5f, "Low Freq", &eqKillLowFreqType, nullptr, 0},
    {5, "MidGain", 0, 0.5f, "Mid Gain", &eqKillGainType, nullptr, 0},
    {6, "HighFreq", 0, 0.5f, "High Freq", &eqKillHighFreqType, nullptr, 0},
    {7, "HighGain", 0, 0.5f, "High Gain", &eqKillGainType, nullptr, 0},
    {8, "FreqOffset", 0, 0.5f, "Freq Offset", &eqFreqOffsetType, nullptr, 0},
    // Just above the middle, so that the default levels multiply to a gain
    // of 1.0002 rather than a hair under 1.
    {9, "Output", 0, 0.5001f, "Output", &k7OutputGainType, nullptr, 0},
};
// Checks the number of rows only; their order must follow the Parameter enum by hand.
static_assert(sizeof(kKillEqParameters) / sizeof(kKillEqParameters[0]) == KillEQ::ParameterCount,
              "one row per parameter");

// Crossovers stay under 0.9 of Nyquist, where the split still has a top band.
constexpr float kKillHighestCrossover = 0.9f;

} // namespace

KillEQ::KillEQ(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    // Must come before prepare, which reads the parameters back through getParameter.
    initParameters(kKillEqParameters, ParameterCount, ParameterCount);
    KillEQ::prepare(streamInfo);
}

KillEQ::~KillEQ() = default;

bool KillEQ::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    for (Channel& c : m_channels) {
        c.low.reset();
        c.high.reset();
    }
    // Output has the highest index, so its pass comes last and recomputes the band targets that
    // earlier passes built on the previous output factor.
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    tune();
    m_frequencyCopy = m_frequencyChanges.load(std::memory_order_acquire);
    m_rampFlag.clear();
    for (K7Ramp& g : m_gains)
        g.snap();
    return true;
}

void KillEQ::setParameter(int index, float value)
{
    // The value is stored first because apply reads it back with getParameter.
    qvDSP::setParameter(index, value);
    apply(index);
}

void KillEQ::apply(int index)
{
    switch (index) {
    case Low:
    case LowGain: applyBandGain(LowBand); break;
    case Mid:
    case MidGain: applyBandGain(MidBand); break;
    case High:
    case HighGain: applyBandGain(HighBand); break;
    case LowFreq:
    case HighFreq: applyCrossover(index); break;
    case FreqOffset:
        applyCrossover(LowFreq);
        applyCrossover(HighFreq);
        break;
    case Output:
        // 0.4 x 10^(2x): the band levels' 40 log10 x display tops out at
        // +12 dB (a factor of 4 at x = 1), which the output's 0.4 x 10 at
        // its middle brings back to unity.
        m_outputFactor = 0.4f * std::exp(4.60517f * getParameter(Output));
        for (int band = 0; band < BandCount; ++band)
            applyBandGain(band);
        break;
    default: break;
    }
}

void KillEQ::applyBandGain(int band)
{
    // Switches and levels are not interleaved in the enum (LowGain is 3, MidGain 5, HighGain 7),
    // hence the two lookup tables.
    static constexpr int kSwitch[BandCount] = {Low, Mid, High};
    static constexpr int kLevel[BandCount] = {LowGain, MidGain, HighGain};
    const float x = getParameter(kLevel[band]);
    const bool killed = getParameter(kSwitch[band]) > 0.5f;
    // A level of 0.5 gives 0.25, which an output factor of 4 brings to 1. A kill only sets the
    // target to 0, so the band fades along its ramp, and a later output change leaves it at 0.
    m_gains[band].target = killed ? 0.0f : x * x * m_outputFactor.get();
    m_rampFlag.raise();
}

void KillEQ::applyCrossover(int index)
{
    // The offset shifts both crossovers by up to two spans of their 16:1
    // ranges either way; the exponential type extrapolates past 0 ... 1.
    const float shift = 4.0f * getParameter(FreqOffset) - 2.0f;
    const qvParameterTypeExp& type = index == LowFreq ? eqKillLowFreqType : eqKillHighFreqType;
    const float hz = type.toValue(getParameter(index) + shift);
    // Normalised to Nyquist: 1200 Hz at 48 kHz gives 0.05. Only the top is limited, so a large
    // offset can put both crossovers at 0.9.
    const float f = std::min(2.0f * hz * sampleRateReciprocal, kKillHighestCrossover);
    (index == LowFreq ? m_lowFrequency : m_highFrequency) = f;
    m_frequencyChanges.fetch_add(1, std::memory_order_release);
}

void KillEQ::tune()
{
    // Read once, so that both channels get the same pair even if a control call lands in between;
    // renderStereo relies on their coefficients being equal.
    const float low = m_lowFrequency;
    const float high = m_highFrequency;
    for (Channel& c : m_channels) {
        c.low.setFrequency(low);
        c.high.setFrequency(high);
    }
}

void KillEQ::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    if (k7BeginEffectBlock(*this, f, frames) == K7EffectBlock::Silent) {
        // Crossover changes are not taken here: the counter still differs at the next audible
        // block, which then tunes.
        for (K7Ramp& g : m_gains)
            g.snap();
        return;
    }

    // Loaded before tune reads the frequencies, so a change arriving in between is tuned again
    // next block. Several bumps between blocks cost one tuning.
    const unsigned changes = m_frequencyChanges.load(std::memory_order_acquire);
    if (changes != m_frequencyCopy) {
        m_frequencyCopy = changes;
        tune();
    }
    if (m_rampFlag.take()) {
        bool moving = false;
        // The |= does not short-circuit, so begin runs for each ramp even after one has reported
        // movement.
        for (K7Ramp& g : m_gains)
            moving |= g.begin(smoothingStep);
        if (moving)
            m_rampFlag.raise();
    }

    renderStereo(in, out, frames, offset);
}

void KillEQ::renderStereo(float** in, float** out, int frames, int offset)
{
    // Both channels step together; both take the left crossovers'
    // coefficients (the two are tuned alike).
    Channel& left = m_channels[0];
    Channel& right = m_channels[1];
    AllpassCrossoverPair high = AllpassCrossoverPair::of(left.high, right.high);
    AllpassCrossoverPair low = AllpassCrossoverPair::of(left.low, right.low);
    const float* inL = in[0] + offset;
    const float* inR = in[1] + offset;
    float* outL = out[0] + offset;
    float* outR = out[1] + offset;
    float gLow = m_gains[LowBand].current;
    float gMid = m_gains[MidBand].current;
    float gHigh = m_gains[HighBand].current;
    const float dLow = m_gains[LowBand].increment;
    const float dMid = m_gains[MidBand].increment;
    const float dHigh = m_gains[HighBand].increment;
    for (int i = 0; i < frames; ++i) {
        const K7DoublePair s = {double(inL[i] + k7DenormalGuard), double(inR[i] + k7DenormalGuard)};
        // The high crossover splits first; its lower output feeds the low crossover, whose two
        // outputs are the low and mid bands.
        const AllpassCrossoverPair::Bands top = high.step(left.high, s);
        const AllpassCrossoverPair::Bands bottom = low.step(left.low, top.low);
        // Gains step before use, so after the loop each has moved by frames times its increment.
        gLow += dLow;
        gMid += dMid;
        gHigh += dHigh;
        const K7DoublePair y = double(gLow) * bottom.low + double(gMid) * bottom.high + double(gHigh) * top.high;
        outL[i] = float(y[0]);
        outR[i] = float(y[1]);
    }
    // Filter states and gains ran in local copies; without this write-back the next block would
    // resume from stale values.
    high.storeTo(left.high, right.high);
    low.storeTo(left.low, right.low);
    m_gains[LowBand].current = gLow;
    m_gains[MidBand].current = gMid;
    m_gains[HighBand].current = gHigh;
}
