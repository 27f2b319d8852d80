#include "eq/GraphicEQ.h"

#include "common/EffectContract.h"
#include "common/EffectParameterTypes.h"
#include "eq/EqParameterTypes.h"

#include "K7Dsp/FloatQuad.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr ParameterDescriptor kGraphicEqParameters[] = {
    {0, "Band31", 0, 0.5f, "31 Hz", &eqBandGainType, nullptr, 0},
    {1, "Band63", 0, 0.5f, "63 Hz", &eqBandGainType, nullptr, 0},
    {2, "Band125", 0, 0.5f, "125 Hz", &eqBandGainType, nullptr, 0},
    {3, "Band250", 0, 0.5f, "250 Hz", &eqBandGainType, nullptr, 0},
    {4, "Band500", 0, 0.5f, "500 Hz", &eqBandGainType, nullptr, 0},
    {5, "Band1k", 0, 0.5f, "1 kHz", &eqBandGainType, nullptr, 0},
    {6, "Band2k", 0, 0.5f, "2 kHz", &eqBandGainType, nullptr, 0},
    {7, "Band4k", 0, 0.5f, "4 kHz", &eqBandGainType, nullptr, 0},
    {8, "Band8k", 0, 0.5f, "8 kHz", &eqBandGainType, nullptr, 0},
    {9, "Band16k", 0, 0.5f, "16 kHz", &eqBandGainType, nullptr, 0},
    {10, "Output", 0, 0.5f, "Output", &k7OutputGainType, nullptr, 0},
};
static_assert(sizeof(kGraphicEqParameters) / sizeof(kGraphicEqParameters[0])
                  == GraphicEQ::ParameterCount,
              "one row per parameter");

// Band 0's resonator angle is 156.25 / rate radians; every band doubles it.
constexpr float kGraphicBand0Angle = 156.25f;
// The output weight's normalisation, about 1 / pi.
constexpr float kGraphicOutputNorm = 0.318f;
// exp(g e) maps a slider offset e (-0.5 ... 0.5) to a weight: 3.7 for the
// bands, 4.605 (ln 100: +-20 dB) for the output.
constexpr float kGraphicBandCurve = 3.7f;
constexpr float kGraphicOutputCurve = 4.605f;
// Added at the resonator input: keeps the recursions off denormals.
constexpr float kGraphicResonatorGuard = 1e-11f;
// The low path's state is dropped under 1e-4 (its square under 1e-8).
constexpr float kGraphicLowStateFloor = 1e-8f;

// The two top resonators sit close to Nyquist, where the plain design
// detunes and mis-weights them. Per row: factors for c and b of band 8, for
// c and b of band 9, and for band 9's weight.
struct GraphicEqCorrection
{
    float c8, b8, c9, b9, norm9;
};
constexpr GraphicEqCorrection kGraphicEqCorrections[6] = {
    {0.86f, 1.27f, 0.78f, 0.91f, 1.8f}, // about 44.1 kHz
    {0.86f, 1.27f, 0.78f, 0.91f, 1.8f}, // about 48 kHz
    {0.98f, 0.96f, 0.9f, 0.93f, 2.5f},  // 88.2 kHz (halved once)
    {0.98f, 0.96f, 0.9f, 0.93f, 2.5f},  // 96 kHz
    {1.0f, 1.0f, 1.0f, 0.93f, 2.5f},    // 176.4 kHz (halved twice)
    {1.0f, 1.0f, 1.0f, 0.91f, 2.5f},    // 192 kHz
};

// 1 in the lane of band j within its group of four, 0 elsewhere.
inline K7FloatQuad graphicEqLane(int j)
{
    K7FloatQuad v = {};
    v[j & 3] = 1.0f;
    return v;
}

} // namespace

GraphicEQ::GraphicEQ(qel::INode* parent, qvStreamInfo* streamInfo)
    : K7Effect(parent, streamInfo, K7EffectChannels::Layout)
{
    initParameters(kGraphicEqParameters, ParameterCount, ParameterCount);
    GraphicEQ::prepare(streamInfo);
}

GraphicEQ::~GraphicEQ() = default;

int GraphicEQ::correctionRow(float sampleRate)
{
    int row = 0;
    float rate = sampleRate;
    while (rate > 65000.0f && row < 4) {
        rate *= 0.5f;
        row += 2;
    }
    if (rate > 46000.0f)
        ++row;
    return row;
}

void GraphicEQ::design(Bank& bank) const
{
    const GraphicEqCorrection& k = kGraphicEqCorrections[correctionRow(sampleRate)];
    float b = kGraphicBand0Angle * sampleRateReciprocal;
    float c = b * 0.5f;
    for (int j = 0; j < Bands; ++j) {
        if (j == 8) {
            c *= k.c8;
            b *= k.b8;
        } else if (j == 9) {
            c *= k.c9;
            b *= k.b9;
        }
        // Poles at radius 1 - c, angle about b.
        const float d = -(1.0f - c) * (1.0f - c);
        bank.a[j] = d;
        bank.b[j] = 4.0f * d * std::cos(b) / (d - 1.0f);
        bank.norm[j] = b * (1.0f - 0.33f * b);
        if (j == 9)
            bank.norm[j] *= k.norm9;
        bank.y1[j] = bank.y2[j] = 0.0f;
        c *= 2.0f;
        b *= 2.0f;
    }
    bank.x1 = bank.x2 = 0.0f;
    bank.lowState = 0.0f;
}

bool GraphicEQ::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    const float b = kGraphicBand0Angle * sampleRateReciprocal;
    m_lowCoefficient = 0.2f * b;
    m_smoothing = 4.0f * b;
    for (Bank& bank : m_banks)
        design(bank);
    for (int i = 0; i < ParameterCount; ++i)
        applyLevel(i);
    snapGains();
    m_targetsApplied.store(false, std::memory_order_relaxed);
    return true;
}

void GraphicEQ::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    if (index < 0 || index >= ParameterCount)
        return;
    // A slider moves its own weight and its neighbours' (their cut depends
    // on it); the top band and the output are recomputed together.
    int first = index - 1;
    int last = index + 1;
    if (index == Band31) {
        first = Band31;
        last = Band125;
    } else if (index == Band16k || index == Output) {
        first = Band8k;
        last = Output;
    }
    for (int i = first; i <= last; ++i)
        applyLevel(i);
    m_targetsApplied.store(false, std::memory_order_release);
}

float GraphicEQ::levelOf(int index) const
{
    return getParameter(index);
}

void GraphicEQ::applyLevel(int i)
{
    const float v = levelOf(i);
    // The weaker neighbour (band 0 counts a level 0.5 beyond its left edge;
    // band 9 looks left only; the output stands alone).
    float n = 0.5f;
    if (i == Band31)
        n = std::min(0.5f, levelOf(Band63));
    else if (i == Band16k)
        n = levelOf(Band8k);
    else if (i < Output)
        n = std::min(levelOf(i - 1), levelOf(i + 1));
    const float cut = n < 0.5f ? n - 0.5f : 0.0f;
    const float e = (v - 0.5f) + cut * (v < 0.5f ? 1.4f * v : 1.0f - 0.6f * v);

    if (i == Output) {
        const float l = std::exp(kGraphicOutputCurve * e);
        for (Bank& bank : m_banks)
            bank.outTarget = kGraphicOutputNorm * l;
        return;
    }
    const float l = std::exp(kGraphicBandCurve * e);
    for (Bank& bank : m_banks)
        bank.target[i] = bank.norm[i] * l;
    if (i == Band31)
        m_lowGain = -4.0f * std::min(l, 1.0f);
}

void GraphicEQ::snapGains()
{
    for (Bank& bank : m_banks) {
        for (int j = 0; j < Bands; ++j)
            bank.gain[j] = bank.target[j];
        bank.outGain = bank.outTarget;
    }
}

float GraphicEQ::targetGain(int band) const
{
    if (band == Bands)
        return m_banks[0].outTarget;
    return band >= 0 && band < Bands ? m_banks[0].target[band].get() : 0.0f;
}

void GraphicEQ::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    if (k7BeginEffectBlock(*this, f, frames) == K7EffectBlock::Silent) {
        // Settle the glides once per silence and again after every change
        // made during it, so that sound after the silence starts from the
        // settings made in it.
        if (!m_targetsApplied.exchange(true, std::memory_order_acq_rel))
            snapGains();
        return;
    }
    m_targetsApplied.store(false, std::memory_order_relaxed);
    if (!in[0] || !in[1] || !out[0] || !out[1])
        return;
    const float* const ins[2] = {in[0] + offset, in[1] + offset};
    float* const outs[2] = {out[0] + offset, out[1] + offset};
    render(ins, outs, frames);
}

void GraphicEQ::render(const float* const* in, float* const* out, int frames)
{
    const float lowGain = m_lowGain;
    const float lowCoefficient = m_lowCoefficient;
    const K7FloatQuad smoothing = K7FloatQuad{} + m_smoothing;
    const K7FloatQuad zero = {};
    // Per band: the smoothing coefficient in its lane of its group, 0 in
    // the other lanes.
    K7FloatQuad glideSteps[Bands];
    for (int j = 0; j < Bands; ++j)
        glideSteps[j] = smoothing * graphicEqLane(j);

    // Both banks share the design; each has its own state and weights.
    K7FloatQuad b[3], a[3];
    for (int v = 0; v < 3; ++v) {
        b[v] = k7LoadFloatQuad(m_banks[0].b + 4 * v);
        a[v] = k7LoadFloatQuad(m_banks[0].a + 4 * v);
    }
    struct Live
    {
        K7FloatQuad y1[3], y2[3], gain[3], target[3];
        float outGain, outTarget, lowState, x1, x2;
    } live[2];
    for (int c = 0; c < 2; ++c) {
        const Bank& bank = m_banks[c];
        Live& l = live[c];
        // Targets move only between blocks as far as this block is concerned.
        float targets[Lanes] = {};
        for (int j = 0; j < Bands; ++j)
            targets[j] = bank.target[j];
        for (int v = 0; v < 3; ++v) {
            l.y1[v] = k7LoadFloatQuad(bank.y1 + 4 * v);
            l.y2[v] = k7LoadFloatQuad(bank.y2 + 4 * v);
            l.gain[v] = k7LoadFloatQuad(bank.gain + 4 * v);
            l.target[v] = k7LoadFloatQuad(targets + 4 * v);
        }
        l.outGain = bank.outGain;
        l.outTarget = bank.outTarget;
        l.lowState = bank.lowState;
        l.x1 = bank.x1;
        l.x2 = bank.x2;
    }

    // The glide visits the output, then bands 9 down to 0, one per sample,
    // starting with the output in every block. The two channels run in the
    // same loop so that their recursions overlap.
    int glide = Bands;
    for (int i = 0; i < frames; ++i) {
        for (int c = 0; c < 2; ++c) {
            Live& l = live[c];
            const float x = in[c][i];
            l.lowState += lowCoefficient * (x * lowGain - l.lowState);

            // Bands 0..8 are band-passes x - x2; the top band takes x - x1,
            // which keeps more of its upper skirt.
            const float m = x + kGraphicResonatorGuard - l.x2;
            const float m9 = x + kGraphicResonatorGuard - l.x1;
            const K7FloatQuad input[3] = {zero + m, zero + m, K7FloatQuad{m, m9, 0.0f, 0.0f}};
            K7FloatQuad sum = zero;
            for (int v = 0; v < 3; ++v) {
                const K7FloatQuad y = b[v] * l.y1[v] + a[v] * l.y2[v] + input[v];
                l.y2[v] = l.y1[v];
                l.y1[v] = y;
                sum += l.gain[v] * y;
            }
            l.x2 = l.x1;
            l.x1 = x;
            out[c][i] = l.outGain * (l.lowState + ((sum[0] + sum[1]) + (sum[2] + sum[3])));

            if (glide == Bands) {
                l.outGain += (l.outTarget - l.outGain) * smoothing[0];
            } else {
                // One lane of one group moves; the group's other lanes add
                // exactly 0.
                const int v = glide >> 2;
                l.gain[v] += (l.target[v] - l.gain[v]) * glideSteps[glide];
            }
        }
        glide = glide == 0 ? Bands : glide - 1;
    }

    for (int c = 0; c < 2; ++c) {
        Bank& bank = m_banks[c];
        const Live& l = live[c];
        for (int v = 0; v < 3; ++v) {
            k7StoreFloatQuad(bank.y1 + 4 * v, l.y1[v]);
            k7StoreFloatQuad(bank.y2 + 4 * v, l.y2[v]);
            k7StoreFloatQuad(bank.gain + 4 * v, l.gain[v]);
        }
        bank.outGain = l.outGain;
        bank.x1 = l.x1;
        bank.x2 = l.x2;
        bank.lowState = l.lowState * l.lowState < kGraphicLowStateFloor ? 0.0f : l.lowState;
    }
}
