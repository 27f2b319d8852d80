/*
 * Reduces sibilance by splitting each channel in two, turning down the high part when it passes
 * the threshold and adding the low part back untouched. Parameter changes are converted to working
 * values in apply; renderBlock picks up the crossover and listen changes at the start of a block,
 * then chooses one of three render variants. A single gain follows the louder channel and is
 * applied to both, so the stereo image holds still. Filter state, gain and fade position carry
 * over from block to block.
 */
#include "dynamics/DeEsser.h"

#include "common/EffectContract.h"
#include "dynamics/DynamicsParameterTypes.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr ParameterDescriptor kDeEsserParameters[] = {
    {0, "Mode", 0, 0.0f, "Key Listen", &dynDeEsserListenType, nullptr, 0},
    {1, "Freq", 0, 0.5f, "Tune", &dynDeEsserTuneType, nullptr, 0},
    {2, "Thresh", 0, 0.5f, "Threshold", &dynThreshold60Type, nullptr, 0},
    {3, "Pressure", 0, 0.0f, "Pressure", &dynDeEsserPressureType, nullptr, 0},
};
static_assert(sizeof(kDeEsserParameters) / sizeof(kDeEsserParameters[0]) == DeEsser::ParameterCount,
              "one row per parameter");

// Fixed time constants: 0.1 ms attack, 10^-1.5 s (31.6 ms) release.
constexpr float kDeEsserAttackSeconds = 0.0001f;
constexpr float kDeEsserReleaseSeconds = 0.0316228f;

} // namespace

DeEsser::DeEsser(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    initParameters(kDeEsserParameters, ParameterCount, ParameterCount);
    m_meter.reset(DynGainMeter::Unread, 1.0f);
    // Runs after initParameters because prepare reads every parameter back through getParameter.
    DeEsser::prepare(streamInfo);
}

DeEsser::~DeEsser() = default;

bool DeEsser::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    const float fs = sampleRate;
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    // One-pole step per sample: at 48 kHz the attack spans 4.8 samples, giving about 0.19, and the
    // release about 1518 samples, giving about 0.00066.
    m_attackCoefficient = 1.0f - std::exp(-1.0f / (kDeEsserAttackSeconds * fs));
    m_releaseCoefficient = 1.0f - std::exp(-1.0f / (kDeEsserReleaseSeconds * fs));
    m_gain = 1.0f;
    m_meter.reset(DynGainMeter::Unread, 1.0f);
    m_crossoverCurrent = -1.0f; // tunes the crossovers at the next block
    // The apply loop above has just raised this flag through Mode, so clearing it has to come
    // after that loop.
    m_rampFlag.clear();
    m_listen.snap();
    return true;
}

void DeEsser::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    apply(index);
}

void DeEsser::apply(int index)
{
    const float x = getParameter(index);
    const float fs = sampleRate;
    switch (index) {
    case Mode:
        m_listen.target = dynDeEsserListenType.toStep(x) != 0 ? 1.0f : 0.0f;
        m_rampFlag.raise();
        break;
    // The split sits at 0.75 of the tuned frequency: 1.5 f / fs of Nyquist.
    case Freq: m_crossoverTarget = 1.5f * dynDeEsserTuneType.toValue(x) / fs; break;
    // 10^(3 (1 - x)): the reciprocal of a threshold from -60 to 0 dB.
    case Thresh: m_thresholdFactor = std::pow(10.0f, 3.0f * (1.0f - x)); break;
    case Pressure: m_pressure = std::pow(10.0f, x); break;
    default: break;
    }
}

void DeEsser::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    if (k7BeginEffectBlock(*this, f, frames) == K7EffectBlock::Silent) {
        // Silence drops any reduction at once instead of releasing it, and a pending listen change
        // needs no fade.
        m_gain = 1.0f;
        m_meter.set(1.0f);
        m_listen.snap();
        return;
    }
    const float target = m_crossoverTarget;
    if (target != m_crossoverCurrent) {
        m_crossoverCurrent = target;
        for (AllpassCrossover& c : m_crossovers)
            c.setFrequency(target);
    }
    // While begin returns true the flag goes up again, so the next block calls begin once more.
    if (m_rampFlag.take() && m_listen.begin(smoothingStep))
        m_rampFlag.raise();
    if (m_listen.increment != 0.0f)
        render<Output::Fading>(in, out, frames, offset);
    else if (m_listen.current > 0.5f)
        render<Output::HighBand>(in, out, frames, offset);
    else
        render<Output::DeEssed>(in, out, frames, offset);
}

template <DeEsser::Output output>
void DeEsser::render(float** in, float** out, int frames, int offset)
{
    const float* inL = in[0] + offset;
    const float* inR = in[1] + offset;
    float* outL = out[0] + offset;
    float* outR = out[1] + offset;
    const float pressure = m_pressure;
    // Pressure counts in the detector as well as in the output gain, so the limit stays put. With
    // Thresh 0.5 the factor is 31.6: a high-band peak of 0.1 gives d = 3.16 and settles at 0.0316
    // (-30 dB). With Pressure 1, d is 31.6 and the result is again 0.0316.
    const float scale = m_thresholdFactor * pressure;
    const float attack = m_attackCoefficient;
    const float release = m_releaseCoefficient;
    AllpassCrossover& cL = m_crossovers[0];
    AllpassCrossover& cR = m_crossovers[1];
    float g = m_gain;
    float listen = m_listen.current;
    const float listenStep = m_listen.increment;
    // Starts above any gain, which never exceeds 1, so a block of no frames leaves the meter as it
    // was.
    float smallest = 2.0f;
    for (int i = 0; i < frames; ++i) {
        const AllpassCrossover::Bands bL = cL.step(double(inL[i] + k7DenormalGuard));
        const AllpassCrossover::Bands bR = cR.step(double(inR[i] + k7DenormalGuard));
        const float hiL = float(bL.high);
        const float hiR = float(bR.high);
        // The high band in threshold units, after the pressure: over 1 it is
        // brought back to 1.
        const float d = std::max(std::fabs(hiL), std::fabs(hiR)) * scale;
        const float t = d >= 1.0f ? 1.0f / d : 1.0f;
        // A falling gain takes the fast attack, a rising one the slow release.
        g += (t < g ? attack : release) * (t - g);
        smallest = std::min(smallest, g);
        // The gain and meter keep running during key listen, so leaving it resumes with a current
        // gain.
        if (output == Output::HighBand) {
            outL[i] = hiL;
            outR[i] = hiR;
            continue;
        }
        const float highGain = g * pressure;
        const float deEssedL = float(bL.low) + hiL * highGain;
        const float deEssedR = float(bR.low) + hiR * highGain;
        if (output == Output::DeEssed) {
            outL[i] = deEssedL;
            outR[i] = deEssedR;
        } else {
            listen += listenStep;
            outL[i] = deEssedL + listen * (hiL - deEssedL);
            outR[i] = deEssedR + listen * (hiR - deEssedR);
        }
    }
    m_gain = g;
    m_listen.current = listen;
    m_meter.lower(smallest);
}

const void* DeEsser::getData(int id, int& length)
{
    if (id == MeterData) {
        length = int(sizeof(float));
        return m_meter.read();
    }
    return K7Effect::getData(id, length);
}
