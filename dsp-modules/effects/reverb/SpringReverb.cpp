#include "reverb/SpringReverb.h"

#include "K7Engine/EngineParameterTypes.h"
#include "reverb/ReverbParameterTypes.h"
#include "reverb/SpringTables.h"

#include "K7Dsp/FloatQuad.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

using k7types::percent;

constexpr float kSpringMixDefault = 0.5f;

constexpr ParameterDescriptor kSpringReverbParameters[] = {
    {0, "PreDelay", 0, 0.1f, "Pre Delay", &springPreDelayType, nullptr, 0},
    {1, "RevTime", 0, 0.6f, "Time", &springTimeType, nullptr, 0},
    {2, "LowCut", 0, 0.5f, "Low Cut", &reverbLowCutType, nullptr, 0},
    {3, "Diffusion", 0, 1.0f, "Diffusion", &percent, nullptr, 0},
    {4, "Width", 0, 0.0f, "Width", &percent, nullptr, 0},
    {5, "Mix", 0, kSpringMixDefault, "Mix", &percent, nullptr, 0},
};
static_assert(sizeof(kSpringReverbParameters) / sizeof(kSpringReverbParameters[0])
                  == SpringReverb::ParameterCount,
              "one row per parameter");

// The wet signal must be this quiet before the pre-delay jumps.
constexpr float kSpringSwitchLevel = 0.0001f;
// The network's lines shrink by this ratio one after the other.
constexpr float kSpringRatio = 0.72f;

// The convolution's dot product in four independent sums of a register's
// width each: one sum would wait out the latency of every add (of every
// fused multiply-add, in the AVX2 build) before the next could start.
#if defined(__AVX2__)
typedef float SpringLanes __attribute__((vector_size(32)));
#else
typedef K7FloatQuad SpringLanes;
#endif

float springDot(const float* coefficients, const float* history, int taps)
{
    constexpr int W = int(sizeof(SpringLanes) / sizeof(float));
    auto load = [](const float* p) {
        SpringLanes v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    SpringLanes sum[4] = {};
    int k = 0;
    for (; k + 4 * W <= taps; k += 4 * W) {
        for (int j = 0; j < 4; ++j)
            sum[j] += load(coefficients + k + j * W) * load(history + k + j * W);
    }
    for (int j = 0; k + W <= taps; k += W, ++j)
        sum[j] += load(coefficients + k) * load(history + k);
    const SpringLanes lanes = (sum[0] + sum[1]) + (sum[2] + sum[3]);
    float total = 0.0f;
    for (int j = 0; j < W; ++j)
        total += lanes[j];
    for (; k < taps; ++k)
        total += coefficients[k] * history[k];
    return total;
}

} // namespace

SpringReverb::SpringReverb(qel::INode* parent, qvStreamInfo* streamInfo)
    : SwitchingReverb(parent, streamInfo), m_mixDefault(kSpringMixDefault)
{
    setRamps(m_ramps, RampCount);
    initParameters(kSpringReverbParameters, ParameterCount, ParameterCount);
    SpringReverb::prepare(streamInfo);
}

SpringReverb::~SpringReverb() = default;

bool SpringReverb::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    const float rate = sampleRate;
    tailLength = prepareRing(m_ring, m_ringSize, m_write, 0.65f);
    const int l = std::max(2, int(0.2f * rate));
    m_lineSize = l + 1;
    for (K7FloatBuffer& line : m_lines)
        line.resize(m_lineSize, 0);
    m_lineWrite = 0;
    m_shelf = 0.0f;
    std::fill(m_feedback, m_feedback + 4, 0.0f);
    m_damping = k7ShapeParameter(2500.0f / rate);
    for (AllpassCrossover* x : {&m_bandLimit, &m_smoothing}) {
        x->reset();
        x->setFrequency(11000.0f / rate);
    }
    std::fill(m_history, m_history + History + MaxTaps, 0.0f);
    m_historyIndex = 1;
    m_countdown = 1;
    m_held = 0.0f;
    // The response was taken at a third of 48 and of 44.1 kHz; higher rates
    // decimate further, by the powers of two that bring them back there.
    float firRate = rate;
    m_decimation = 3;
    while (firRate > 64000.0f) {
        firRate *= 0.5f;
        m_decimation *= 2;
    }
    if (firRate > 46000.0f) {
        m_coefficients = kSpringResponse266;
        m_taps = 266;
    } else {
        m_coefficients = kSpringResponse244;
        m_taps = 244;
    }
    m_preDelayChange.clear();
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    settleGains();
    updatePreDelay();
    return true;
}

void SpringReverb::setParameter(int index, float value)
{
    const float previous = getParameter(index);
    qvDSP::setParameter(index, value);
    if (index == PreDelay && changedAudibly(index, previous)) {
        const float rate = sampleRate;
        m_mute.start(int(0.1f * rate));
        m_preDelayChange.request();
    }
    apply(index);
}

void SpringReverb::apply(int index)
{
    const float v = getParameter(index);
    const float rate = sampleRate;
    switch (index) {
    case RevTime:
        // The displayed seconds are nominal: the network's feedback is what
        // the control moves.
        m_ramps[Feedback].target = 0.4f * v + 0.5f;
        apply(Diffusion);
        break;
    case LowCut: {
        // A corner of 100 to 1100 Hz; the shelf lifts (+3) the lows at 0,
        // is flat at the middle and takes them out (-1) at the top.
        m_ramps[ShelfCorner].target = k7ShapeParameter((100.0f + 1000.0f * v * v) / rate);
        const float d = 1.0f - v;
        m_ramps[ShelfMix].target = 4.0f * d * d - 1.0f;
        break;
    }
    case Diffusion:
        m_ramps[AllpassA].target = 0.5f * v;
        m_ramps[AllpassB].target = (0.25f + 0.15f * getParameter(RevTime)) * (1.0f + v);
        break;
    case Width:
        m_ramps[Spread].target = 0.5f - 0.5f * v;
        apply(Mix);
        break;
    case Mix:
        m_ramps[Dry].target = 1.0f - v * v;
        m_wetTarget = (v > 0.5f ? 0.5f * v : v * v) * (0.4f - 0.07f * getParameter(Width));
        break;
    default: break; // Pre Delay switches in process
    }
}

bool SpringReverb::setData(int id, const void* data, int length)
{
    if (uint32_t(id) == qvFourCC("TRCC")) {
        m_mixDefault.makeWet();
        m_mixDefault.setWet(*this, Mix);
        return true;
    }
    return K7Effect::setData(id, data, length);
}

int SpringReverb::resetToDefaults()
{
    const int count = K7Effect::resetToDefaults();
    storeValue(Mix, m_mixDefault.value());
    return count;
}

void SpringReverb::updatePreDelay()
{
    const float rate = sampleRate;
    const float ms = springPreDelayType.toValue(getParameter(PreDelay));
    m_preDelay = std::min(m_ringSize - 1, int(ms * 0.001f * rate));
}

void SpringReverb::switchAllPending()
{
    if (m_preDelayChange.take())
        updatePreDelay();
}

void SpringReverb::switchFadedPending()
{
    if (m_preDelayChange.pending() && m_ramps[Wet].current < kSpringSwitchLevel && m_preDelayChange.take())
        updatePreDelay();
}

void SpringReverb::setGainTargets()
{
    m_ramps[Wet].target = m_preDelayChange.pending() || m_mute.active() ? 0.0f : m_wetTarget.get();
}

void SpringReverb::renderReverb(const float* inL, const float* inR, float* outL, float* outR, int n)
{
    const float rate = sampleRate;
    float* const ring = m_ring.data;
    const int size = m_ringSize;
    auto wrap = [](int at, int limit) { return at >= limit ? at - limit : at; };
    int w = m_write;
    int tP = wrap(w + m_preDelay, size);
    int tP2 = wrap(tP + int(0.038f * rate), size);
    // The allpass region starts 0.29 s behind the input region; its four
    // segments shrink by 0.72.
    const int lineLength = m_lineSize - 1;
    int a[5];
    a[0] = wrap(w + int(0.29f * rate), size);
    float segment = 0.275f * float(lineLength);
    for (int k = 1; k < 5; ++k) {
        a[k] = wrap(a[k - 1] + int(segment), size);
        segment *= kSpringRatio;
    }

    float* const n1 = m_lines[0].data;
    float* const n2 = m_lines[1].data;
    float* const n3 = m_lines[2].data;
    float* const n4 = m_lines[3].data;
    const int lines = m_lineSize;
    int wN = m_lineWrite;
    const float l = float(lineLength);
    const float r72 = kSpringRatio;
    int r1 = wrap(wN + lineLength, lines);
    int r2 = wrap(wN + int(r72 * l), lines);
    int r3 = wrap(wN + int(r72 * r72 * l), lines);
    int r4 = wrap(wN + int(r72 * r72 * r72 * l), lines);
    int t1 = wrap(wN + int(0.05f * r72 * r72 * r72 * l), lines);

    float s1 = m_feedback[0], s2 = m_feedback[1], s3 = m_feedback[2], s4 = m_feedback[3];
    const float damping = m_damping;
    float shelf = m_shelf;
    float held = m_held;
    int hIdx = m_historyIndex;
    int countdown = m_countdown;
    const int taps = m_taps;
    const float* const coef = m_coefficients;
    float cur[RampCount], inc[RampCount];
    for (int k = 0; k < RampCount; ++k) {
        cur[k] = m_ramps[k].current;
        inc[k] = m_ramps[k].increment;
    }
    auto down = [](int& at, int limit) { at = at == 0 ? limit - 1 : at - 1; };
    // A position `span` samples further down its ring.
    auto back = [](int at, int span, int limit) {
        at -= span;
        return at < 0 ? at + limit : at;
    };
    // The crossovers' states in locals: as members, which the ring's stores
    // might alias, each step went through memory.
    AllpassCrossover bandLimit = m_bandLimit;
    AllpassCrossover smoothing = m_smoothing;

    // One sample's work would want more registers than there are (two
    // double-precision crossovers, the ramps, the ring positions), so each
    // chunk of samples runs stage by stage through small local buffers.
    // The stages touch different ring regions: the input region ends 0.288 s
    // behind the write (longest pre-delay plus the second tap), the allpass
    // region starts 0.29 s behind it, so the order between stages within a
    // chunk changes no sample.
    constexpr int Chunk = 64;
    float heldAt[Chunk], zAt[Chunk], uAt[Chunk];
    for (int start = 0; start < n; start += Chunk) {
        const int m = std::min(Chunk, n - start);
        const float* const xL = inL + start;
        const float* const xR = inR + start;

        // Input, pre-delay, band limit and the decimated convolution. The
        // stages below run in spans in which no position wraps, each access
        // a fixed pointer moved by the sample's step.
        for (int i = 0; i < m;) {
            const int span = std::min({m - i, w + 1, tP + 1, tP2 + 1});
            float* const in = ring + w;
            const float* const tap = ring + tP;
            const float* const tap2 = ring + tP2;
            for (int t = 0; t < span; ++t, ++i) {
                in[-t] = xL[i] + xR[i] + k7DenormalGuard;
                const float s = tap[-t] + 0.5f * tap2[-t];

                const double band = bandLimit.step(s).low;
                if (--countdown == 0) {
                    countdown = m_decimation;
                    hIdx = hIdx == 0 ? History - 1 : hIdx - 1;
                    m_history[hIdx] = float(band);
                    if (hIdx < MaxTaps)
                        m_history[hIdx + History] = float(band);
                    held = springDot(coef, m_history + hIdx, taps);
                }
                heldAt[i] = held;
            }
            w = back(w, span, size);
            tP = back(tP, span, size);
            tP2 = back(tP2, span, size);
        }

        // Smoothing and the low-cut shelf.
        for (int i = 0; i < m; ++i) {
            float z = float(smoothing.step(heldAt[i]).low);
            shelf += cur[ShelfCorner] * (z - shelf);
            z = z + cur[ShelfMix] * shelf + k7DenormalGuard;
            cur[ShelfCorner] += inc[ShelfCorner];
            cur[ShelfMix] += inc[ShelfMix];
            zAt[i] = z;
        }

        // Allpass stages: write at a[k], read at a[k + 1].
        for (int i = 0; i < m;) {
            const int span = std::min({m - i, a[0] + 1, a[1] + 1, a[2] + 1, a[3] + 1, a[4] + 1});
            float* at[5];
            for (int k = 0; k < 5; ++k)
                at[k] = ring + a[k];
            for (int t = 0; t < span; ++t, ++i) {
                const float coefficients[4] = {cur[AllpassA], cur[AllpassA], cur[AllpassB], cur[AllpassB]};
                float u = zAt[i];
                for (int k = 0; k < 4; ++k) {
                    const float y = at[k + 1][-t] - coefficients[k] * u;
                    at[k][-t] = u + coefficients[k] * y;
                    u = y;
                }
                cur[AllpassA] += inc[AllpassA];
                cur[AllpassB] += inc[AllpassB];
                uAt[i] = u;
            }
            for (int& position : a)
                position = back(position, span, size);
        }

        // The feedback network and the output.
        float* const yL = outL + start;
        float* const yR = outR + start;
        for (int i = 0; i < m;) {
            // Here each position steps down before its sample's access.
            down(wN, lines);
            down(r1, lines);
            down(r2, lines);
            down(r3, lines);
            down(r4, lines);
            down(t1, lines);
            const int span = std::min({m - i, wN + 1, r1 + 1, r2 + 1, r3 + 1, r4 + 1, t1 + 1});
            float* const w1 = n1 + wN;
            float* const w2 = n2 + wN;
            float* const w3 = n3 + wN;
            float* const w4 = n4 + wN;
            const float* const read1 = n1 + r1;
            const float* const read2 = n2 + r2;
            const float* const read3 = n3 + r3;
            const float* const read4 = n4 + r4;
            const float* const tap1 = n1 + t1;
            const float* const tap2 = n2 + t1;
            for (int t = 0; t < span; ++t, ++i) {
                cur[Feedback] += inc[Feedback];
                const float fb = cur[Feedback];
                const float x = 0.5f * (uAt[i] + fb * (s1 + s2 + s3 + s4));
                w1[-t] = x - fb * s1;
                w2[-t] = x - fb * s2;
                w3[-t] = x - fb * s3;
                w4[-t] = x - fb * s4;
                s1 = read1[-t];
                const float b1 = tap1[-t];
                s2 = read2[-t];
                const float b2 = tap2[-t];
                s3 += damping * (read3[-t] - s3);
                s4 += damping * (read4[-t] - s4);

                cur[Spread] += inc[Spread];
                cur[Wet] += inc[Wet];
                cur[Dry] += inc[Dry];
                const float z = zAt[i];
                const float q = cur[Spread] * (b2 - b1);
                yL[i] = cur[Wet] * (b1 + z + q) + cur[Dry] * xL[i];
                yR[i] = cur[Wet] * (b2 + z - q) + cur[Dry] * xR[i];
            }
            // Back to where the last sample of the span left them.
            for (int* position : {&wN, &r1, &r2, &r3, &r4, &t1})
                *position -= span - 1;
        }
    }
    m_bandLimit = bandLimit;
    m_smoothing = smoothing;
    m_write = w;
    m_lineWrite = wN;
    m_feedback[0] = s1;
    m_feedback[1] = s2;
    m_feedback[2] = s3;
    m_feedback[3] = s4;
    m_shelf = shelf;
    m_held = held;
    m_historyIndex = hIdx;
    m_countdown = countdown;
    for (int k = 0; k < RampCount; ++k)
        m_ramps[k].current = cur[k];
}
