#include "colour/AmpSimulator.h"

#include "K7Engine/ParameterDescriptor.h"

#include "colour/ColourParameterTypes.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr ParameterDescriptor kAmpParameters[] = {
    {0, "Drive", 0, 0.0f, "Drive", &colAmpDriveType, nullptr, 0},
    {1, "SoftClip", 0, 0.0f, "Soft Clip", &colPercentType, nullptr, 0},
    {2, "TopBoost", 0, 0.0f, "Top Boost", &colPercentType, nullptr, 0},
    {3, "Bias", 0, 0.0f, "Edge", &colPercentType, "Adjust dc bias for assymetric clipping", 0},
    {4, "Feedback", 0, 0.0f, "Feedback", &colPercentType, nullptr, 0},
    {5, "Bass", 0, 0.5f, "Bass", &colAmpToneType, nullptr, 0},
    {6, "Mid", 0, 0.5f, "Mid", &colAmpToneType, nullptr, 0},
    {7, "MidFreq", 0, 0.5f, "Mid Freq", &colAmpMidFreqType, nullptr, 0},
    {8, "Treble", 0, 0.5f, "Treble", &colAmpToneType, nullptr, 0},
    {9, "Output", 0, 0.5f, "Output", &colAmpToneType, nullptr, 0},
    {10, "CabModel", 0, 0.1f, "Cab Model", &colCabinetType, nullptr, 0},
    {11, "Stereo", 0, 0.0f, "Mode", &colAmpModeType, nullptr, 0},
    // The cabinet rows' defaults are the default model's cabinet ("Brit"),
    // which a fresh amplifier plays.
    {12, "LowF", 0, 0.152f, "Low Freq", &colPercentType, nullptr, 0},
    {13, "LowQ", 0, 0.47f, "Low Q", &colPercentType, nullptr, 0},
    {14, "MidF", 0, 0.455f, "Mid Freq", &colPercentType, nullptr, 0},
    {15, "MidQ", 0, 0.106f, "Mid Q", &colPercentType, nullptr, 0},
    {16, "MidG", 0, 0.492f, "Mid Gain", &colAmpToneType, nullptr, 0},
    {17, "MidShelf", 0, 0.515f, "Mid Shelf", &colAmpToneType, nullptr, 0},
    {18, "Comb1", 0, 0.303f, "Comb 1", &colPercentType, nullptr, 0},
    {19, "Comb2", 0, 0.886f, "Comb 2", &colPercentType, nullptr, 0},
    {20, "CombMix", 0, 0.621f, "Comb Mix", &colAmpToneType, nullptr, 0},
    {21, "HighF", 0, 0.394f, "High Freq", &colPercentType, nullptr, 0},
    {22, "HighQ", 0, 0.4f, "High Q", &colPercentType, nullptr, 0},
    {23, "Trim", 0, 0.5f, "Trim", &colAmpToneType, nullptr, 0},
};
static_assert(sizeof(kAmpParameters) / sizeof(kAmpParameters[0]) == AmpSimulator::ParameterCount,
              "one row per parameter");

// The stored cabinets: LowF, LowQ, MidF, MidQ, MidG, MidShelf, Comb1, Comb2,
// CombMix, HighF, HighQ, Trim.
constexpr float kAmpCabinets[AmpSimulator::CabinetCount][AmpSimulator::CabinetValues] = {
    {0, 0.5f, 1, 0, 0.477f, 0.758f, 1, 1, 0.5f, 0.697f, 0.636f, 0.386f},                    // D.I.
    {0.152f, 0.47f, 0.455f, 0.106f, 0.492f, 0.515f, 0.303f, 0.886f, 0.621f, 0.394f, 0.4f, 0.5f}, // Brit
    {0.235f, 0.886f, 0.318f, 0.409f, 0, 0.477f, 0.735f, 0.705f, 0.697f, 0.477f, 0.697f, 0.55f},  // 1x8"
    {0.212f, 0.818f, 0.477f, 0.348f, 0.076f, 0.53f, 0.614f, 0.258f, 0.333f, 0.402f, 0.652f, 0.5f}, // 1x12"
    {0.242f, 0.886f, 0.591f, 0.894f, 0.439f, 0.5f, 0.848f, 0.818f, 0.833f, 0.5f, 0.303f, 0.5f},   // 2x10"
    {0.205f, 0.689f, 0.455f, 0, 0.379f, 0.561f, 0.697f, 0.598f, 0.697f, 0.5f, 0.303f, 0.5f},      // 2x12"
    {0.167f, 0.886f, 0.227f, 0.545f, 0.515f, 0.47f, 0.629f, 0.826f, 0.379f, 0.5f, 0.879f, 0.5f},  // 4x10"
    {0.333f, 0.886f, 0.477f, 0.455f, 0.371f, 0.515f, 0.735f, 0.75f, 0.735f, 0.402f, 0.78f, 0.5f}, // 4x12"
    {0.212f, 0.6f, 0.045f, 0.523f, 0.53f, 0.386f, 0.659f, 0.326f, 0.53f, 0.417f, 0.182f, 1},      // 1x15" Bass
    {0.288f, 0.386f, 0.045f, 0.523f, 0.53f, 0.386f, 0.644f, 0.242f, 0.545f, 0, 0, 1},             // 4x10" Bass
    {0.947f, 0.545f, 0.318f, 0.409f, 0.485f, 0.477f, 0.682f, 0.652f, 0.402f, 0.5f, 0.553f, 0.5f}, // Radio
};

// Rest values of the two valve stages' bias states (their outputs for no
// input).
constexpr float kAmpGrid1Rest = -0.97014f;
constexpr float kAmpGrid2Rest = -0.48958f;

// The edge lands on its target from this close.
constexpr float kAmpEdgeSnap = 2e-3f;

// The most frames a block's two passes take at a time.
constexpr int kAmpChunk = 128;

// The state-variable tuning: the coefficient that puts a pair with damping
// q at f cycles per sample.
float ampTune(float f, float q)
{
    const float c = 1.0f - std::cos(6.2831855f * f);
    const float d = 0.5f * c * q;
    return std::sqrt(2.0f * c + d * d) - d;
}

inline float ampClip2(float x)
{
    return x >= 2.0f ? 2.0f : x <= -2.0f ? -2.0f : x;
}

inline float ampCompensation(float preGain)
{
    return preGain > 4.0f ? 1.0f : 16.0f / (preGain * preGain);
}

} // namespace

struct AmpSimulator::Block
{
    float stageLowPass, lowGain, lowCoefficient, midGain, midCoefficient, trebleCoefficient;
    float lowResonance, lowDamping, cabMid, cabDamping, cabBand, cabShelf, combGain;
    float highCoefficient, highDamping;
    float k60, k5500;
    int comb1, comb2;
    bool powerLimit;
};

AmpSimulator::AmpSimulator(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    initParameters(kAmpParameters, AutomatableCount, ParameterCount);
    // The default model's cabinet is in the defaults already.
    m_loadedModel = colourStep(colCabinetType, getParameter(CabModel));
    AmpSimulator::prepare(streamInfo);
}

AmpSimulator::~AmpSimulator() = default;

const float* AmpSimulator::cabinet(int model)
{
    return kAmpCabinets[std::min(std::max(model, 0), CabinetCount - 1)];
}

void AmpSimulator::resetChain(Chain& c)
{
    std::vector<float> comb = std::move(c.comb);
    c = Chain();
    c.grid1 = kAmpGrid1Rest;
    c.grid2 = kAmpGrid2Rest;
    c.comb = std::move(comb);
    c.comb.assign(std::size_t(int(0.01f * sampleRate) + 1), 0.0f);
}

// Once the tail has run out, the chains go back to where prepare puts them
// (their bias states drift to rests that depend on the edge), so that the
// next sound starts as in a freshly prepared amplifier.
void AmpSimulator::restChains()
{
    if (m_atRest)
        return;
    m_atRest = true;
    for (Chain& c : m_chains) {
        std::vector<float> comb = std::move(c.comb);
        c = Chain();
        c.grid1 = kAmpGrid1Rest;
        c.grid2 = kAmpGrid2Rest;
        std::fill(comb.begin(), comb.end(), 0.0f);
        c.comb = std::move(comb);
    }
    std::fill(m_feedbackRing.begin(), m_feedbackRing.end(), 0.0f);
    m_feedbackWrite = 0;
}

bool AmpSimulator::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    for (Chain& c : m_chains)
        resetChain(c);
    m_feedbackRing.assign(std::size_t(int(0.05f * sampleRate) + 1), 0.0f);
    m_feedbackWrite = 0;
    m_atRest = true;
    const float delay = 0.0045454544f * sampleRate;
    m_feedbackDelay = std::max(1, int(delay));
    m_feedbackFraction = delay - float(int(delay));
    m_k60 = k7ShapeParameter(60.0f * sampleRateReciprocal);
    m_k5500 = k7ShapeParameter(5500.0f * sampleRateReciprocal);
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    for (K7Ramp& r : m_ramps)
        r.snap();
    m_rampFlag.clear();
    // The edge starts where it is set, like every ramped value.
    m_edge = m_edgeTarget.get();
    m_compensation = ampCompensation(m_ramps[PreGain].current);
    return true;
}

void AmpSimulator::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    apply(index);
    m_rampFlag.raise();
}

void AmpSimulator::loadCabinet(int model)
{
    m_loadedModel = model;
    const float* row = cabinet(model);
    for (int i = 0; i < CabinetValues; ++i)
        setParameter(LowF + i, row[i]);
}

void AmpSimulator::applyDrive()
{
    const float s = getParameter(SoftClip);
    const float drive = getParameter(Drive);
    const float g = (2.0f * s - s * s) * drive;
    m_ramps[PreGain].target = 16.0f * g * g + 0.25f;
    m_stageLowPass = k7ShapeParameter((4000.0f + 18000.0f * (1.0f - g) * (1.0f - g)) * sampleRateReciprocal);
    const float o = (1.0f - 0.5f * s) * drive;
    m_powerLimit = o > 0.01f;
    m_ramps[PowerCurve].target = o / 12.0f;
    m_ramps[PowerGain].target = 8.0f * o * o + 0.5f;
}

void AmpSimulator::applyOutput()
{
    m_ramps[OutputGain].target = std::exp((getParameter(Output) - 0.5f) * 2.7726f) * 0.087f * getParameter(Trim);
}

void AmpSimulator::applyCombs()
{
    const float c1 = 1.0f - getParameter(Comb1);
    const float r = 0.01f * sampleRate * c1 * c1;
    m_combDelay[0] = r > 1.5f ? int(r + 0.5f) : 1;
    const float r2 = r * (1.0f - getParameter(Comb2));
    m_combDelay[1] = r2 > 1.5f ? int(r2 + 0.5f) : 1;
}

void AmpSimulator::applyHigh()
{
    const float h = 1.0f - 0.8f * getParameter(HighQ);
    const float f = getParameter(HighF);
    m_highDamping = h;
    m_highCoefficient = ampTune((18000.0f * f * f + 2000.0f) * sampleRateReciprocal, h);
}

void AmpSimulator::apply(int index)
{
    const float x = getParameter(index);
    switch (index) {
    case Drive:
    case SoftClip: applyDrive(); break;
    case TopBoost: m_ramps[TopBoostGain].target = 8.0f * x * x; break;
    case Bias: m_edgeTarget = 0.9f * x + 0.1f; break;
    case Feedback: m_feedback = 0.01f * x * x * x; break;
    case Bass: {
        float hz;
        if (x > 0.5f) {
            m_lowBandGain = 4.0f * x * x - 1.0f;
            hz = 150.0f;
        } else {
            m_lowBandGain = -1.0f;
            hz = 20.0f + 1000.0f * (0.5f - x) * (0.5f - x);
        }
        m_lowBandCoefficient = k7ShapeParameter(hz * sampleRateReciprocal);
        break;
    }
    case Mid: m_midGain = 4.0f * x * x - 1.0f; break;
    case MidFreq: m_midCoefficient = ampTune(colAmpMidFreqType.toValue(x) * sampleRateReciprocal, 1.0f); break;
    case Treble: m_trebleCoefficient = ampTune((5000.0f * x * x + 2000.0f) * sampleRateReciprocal, 1.0f); break;
    case Output:
    case Trim: applyOutput(); break;
    case CabModel: {
        // Only a different model loads its cabinet: the same one again
        // (prepare, or a patch applying its values) keeps edited values.
        const int model = colourStep(colCabinetType, x);
        if (model != m_loadedModel) {
            loadCabinet(model);
            applyOutput();
        }
        break;
    }
    case Stereo: m_stereo = colourStep(colAmpModeType, x) != 0; break;
    case LowF: m_lowResonance = k7ShapeParameter((1000.0f * x * x + 20.0f) * sampleRateReciprocal); break;
    case LowQ: m_lowDamping = 2.0f - 1.8f * x; break;
    case MidF: m_cabMid = k7ShapeParameter((6000.0f * x * x + 100.0f) * sampleRateReciprocal); break;
    case MidQ: m_cabDamping = 2.0f - 1.8f * x; break;
    case MidG: m_cabBandGain = 8.0f * x * x - 2.0f; break;
    case MidShelf: m_cabShelfGain = 8.0f * x * x - 2.0f; break;
    case Comb1:
    case Comb2: applyCombs(); break;
    case CombMix: m_combGain = x - 0.5f; break;
    case HighF:
    case HighQ: applyHigh(); break;
    default: break;
    }
}

bool AmpSimulator::setData(int id, const void*, int)
{
    if (uint32_t(id) != qvFourCC("K7zz"))
        return false;
    m_feedback = 0.0f;
    return true;
}

// Steps 3 to 6 of one chain, the valves and the power stage: answers the
// tone stack's input.
inline float AmpSimulator::runValves(ChainState& c, float input, const Block& b, const float* v, float edge, float gc)
{
    const float pre = v[PreGain];
    float m = ampClip2(c.grid1 + input * pre - edge * (c.grid1 + 2.0f));
    m = m - m * m * m * (1.0f / 12.0f) - c.grid1;
    c.grid1 += m * b.k60;
    c.stage1 += (m - c.stage1) * b.stageLowPass;
    const float t = c.stage1;

    c.brightBand += (t - c.brightBand - c.brightLow) * b.k5500;
    c.brightLow += b.k5500 * c.brightBand;

    float w = ampClip2((t + v[TopBoostGain] * c.brightBand) * pre - 0.5f);
    w = w - w * w * w * (1.0f / 12.0f) - c.grid2;
    c.grid2 += w * b.k60;
    c.stage2 += (w - c.stage2) * b.stageLowPass;

    float a = c.stage2 * v[PowerGain] * gc;
    if (b.powerLimit)
        a = ampClip2(a);
    const float curve = v[PowerCurve];
    if (3.0f * curve * a * a > 1.0f) {
        // Past its turning point the cubic folds back and runs away: at a
        // low drive the limit is off while the compensation multiplies the
        // stage up to 256 times. The curve holds its peak there instead.
        const float peak = (2.0f / 3.0f) / std::sqrt(3.0f * curve);
        a = a > 0.0f ? peak : -peak;
    } else {
        a = a - a * a * a * curve;
    }
    c.powerDc += (a - c.powerDc) * b.k60;
    return a - c.powerDc + 1e-8f;
}

// Steps 7 to 11 of one chain, the tone stack and the cabinet, from the
// power stage's output: answers the chain's result K.
inline float AmpSimulator::runCabinet(ChainState& c, float* comb, int size, float in, const Block& b)
{
    c.toneLow += (in - c.toneLow) * b.lowCoefficient;
    c.midBand += (in - c.midBand - c.midLow) * b.midCoefficient;
    c.midLow += b.midCoefficient * c.midBand;
    c.trebleBand += (in + b.lowGain * c.toneLow + b.midGain * c.midBand - c.trebleBand - c.trebleLow)
                    * b.trebleCoefficient;
    c.trebleLow += b.trebleCoefficient * c.trebleBand;
    float f = c.trebleLow;

    const float g = f - b.cabDamping * c.cabBand - c.cabLow;
    c.cabBand += g * b.cabMid;
    c.cabLow += b.cabMid * c.cabBand;
    comb[c.combWrite] = g;
    int t1 = c.combWrite - b.comb1;
    int t2 = c.combWrite - b.comb2;
    if (t1 < 0)
        t1 += size;
    if (t2 < 0)
        t2 += size;
    if (++c.combWrite >= size)
        c.combWrite = 0;
    f += (comb[t1] + comb[t2]) * b.combGain + g * b.cabShelf + b.cabBand * c.cabBand;

    c.highBand += (f + c.previous - b.highDamping * c.highBand - c.highLow) * b.highCoefficient;
    c.highLow += b.highCoefficient * c.highBand;
    c.previous = f;

    const float k = c.highLow - b.lowDamping * c.lowBand - c.lowLow;
    c.lowBand += k * b.lowResonance;
    c.lowLow += b.lowResonance * c.lowBand;
    return k;
}

void AmpSimulator::renderBlock(float** in, float** out, int frames, unsigned& fl, int offset)
{
    if (m_feedbackRing.empty())
        return;
    if (k7BeginEffectBlock(*this, fl, frames) == K7EffectBlock::Silent) {
        // A pending change still completes its ramps.
        if (!m_rampFlag.pending()) {
            restChains();
            return;
        }
        fl &= ~unsigned(qelPlugin::OutputSilent);
    }
    m_atRest = false;
    bool ramping = false;
    if (m_rampFlag.take()) {
        for (K7Ramp& r : m_ramps)
            ramping |= r.begin(smoothingStep);
        if (ramping)
            m_rampFlag.raise();
    }
    // The compensation follows the pre-gain where it came to rest.
    if (!ramping)
        m_compensation = ampCompensation(m_ramps[PreGain].current);
    const float edgeTarget = m_edgeTarget.get();
    // The edge glides by a share of its distance per sample; this close to
    // the target it lands (a float that size no longer moves by such a
    // small share).
    if (std::fabs(edgeTarget - m_edge) < kAmpEdgeSnap)
        m_edge = edgeTarget;
    else
        m_rampFlag.raise(); // it glides on in the next block

    Block b;
    b.stageLowPass = m_stageLowPass;
    b.lowGain = m_lowBandGain;
    b.lowCoefficient = m_lowBandCoefficient;
    b.midGain = m_midGain;
    b.midCoefficient = m_midCoefficient;
    b.trebleCoefficient = m_trebleCoefficient;
    b.lowResonance = m_lowResonance;
    b.lowDamping = m_lowDamping;
    b.cabMid = m_cabMid;
    b.cabDamping = m_cabDamping;
    b.cabBand = m_cabBandGain;
    b.cabShelf = m_cabShelfGain;
    b.combGain = m_combGain;
    b.highCoefficient = m_highCoefficient;
    b.highDamping = m_highDamping;
    b.comb1 = m_combDelay[0];
    b.comb2 = m_combDelay[1];
    b.powerLimit = m_powerLimit;
    b.k60 = m_k60;
    b.k5500 = m_k5500;
    const bool stereo = m_stereo.get();
    const float feedback = m_feedback.get();
    const float edgeStep = 0.1f * smoothingStep;

    float v[RampCount];
    for (int r = 0; r < RampCount; ++r)
        v[r] = m_ramps[r].current;
    float edge = m_edge;
    float gc = m_compensation;
    const int ringSize = int(m_feedbackRing.size());
    float* ring = m_feedbackRing.data();
    int write = m_feedbackWrite;
    const float* inL = in[0] + offset;
    const float* inR = in[1] + offset;
    float* outL = out[0] + offset;
    float* outR = out[1] + offset;
    ChainState left = m_chains[0];
    ChainState right = m_chains[1];
    float* const combL = m_chains[0].comb.data();
    float* const combR = m_chains[1].comb.data();
    const int combSizeL = int(m_chains[0].comb.size());
    const int combSizeR = int(m_chains[1].comb.size());
    const int feedbackDelay = m_feedbackDelay;
    const float feedbackFraction = m_feedbackFraction;
    // Each chunk runs in two passes, the valves over the chunk, then the
    // tone stack and cabinet: one sample's whole chain is too long a
    // dependency for the processor to overlap more than two samples of it.
    // A chunk no longer than the feedback's delay reads only results of
    // chunks before it.
    const int chunk = std::min(kAmpChunk, feedbackDelay);
    float powered[2][kAmpChunk];
    for (int start = 0; start < frames; start += chunk) {
        const int n = std::min(chunk, frames - start);
        int read = write + feedbackDelay;
        if (read >= ringSize)
            read -= ringSize;
        for (int j = 0; j < n; ++j) {
            if (ramping) {
                static_assert(OutputGain == RampCount - 1, "the second pass steps the output's gain");
                for (int r = 0; r < OutputGain; ++r)
                    v[r] += m_ramps[r].increment;
                gc = ampCompensation(v[PreGain]);
            }
            edge += (edgeTarget - edge) * edgeStep;
            const int r1 = read + 1 >= ringSize ? 0 : read + 1;
            const float fb = (ring[read] + feedbackFraction * (ring[r1] - ring[read])) * feedback;
            if (--read < 0)
                read = ringSize - 1;
            const int i = start + j;
            if (stereo) {
                powered[0][j] = runValves(left, 2.0f * inL[i] + fb, b, v, edge, gc);
                powered[1][j] = runValves(right, 2.0f * inR[i] + fb, b, v, edge, gc);
            } else {
                powered[0][j] = runValves(left, inL[i] + inR[i] + fb, b, v, edge, gc);
            }
        }
        for (int j = 0; j < n; ++j) {
            if (ramping)
                v[OutputGain] += m_ramps[OutputGain].increment;
            const int i = start + j;
            float result;
            if (stereo) {
                const float kl = runCabinet(left, combL, combSizeL, powered[0][j], b);
                const float kr = runCabinet(right, combR, combSizeR, powered[1][j], b);
                outL[i] = kl * v[OutputGain];
                outR[i] = kr * v[OutputGain];
                result = (kl + kr) * 0.5f;
            } else {
                const float k = runCabinet(left, combL, combSizeL, powered[0][j], b);
                outL[i] = outR[i] = k * v[OutputGain];
                result = k;
            }
            ring[write] = result;
            if (--write < 0)
                write = ringSize - 1;
        }
    }
    static_cast<ChainState&>(m_chains[0]) = left;
    static_cast<ChainState&>(m_chains[1]) = right;
    m_feedbackWrite = write;
    m_edge = edge;
    m_compensation = gc;
    if (ramping) {
        for (int r = 0; r < RampCount; ++r)
            m_ramps[r].current = v[r];
    }
}
