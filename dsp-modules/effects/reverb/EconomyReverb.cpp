/*
 * Turns a stereo input into a reverb tail and mixes it with the dry sound. setParameter stores a
 * value and apply derives from it the filter, feedback and gain values that renderReverb reads
 * once per call. Size and Pre-Delay take another path: they start m_mute and raise m_rebuild,
 * setGainTargets then asks for a silent wet signal, and one of the two switch methods runs
 * buildLayout. The write indices and filter states are copied into locals while rendering and
 * stored back at the end, so each call continues where the last one stopped.
 */
#include "reverb/EconomyReverb.h"

#include "K7Engine/EngineParameterTypes.h"
#include "reverb/ReverbParameterTypes.h"

#include <algorithm>
#include <cmath>

namespace {

using k7types::percent;

// Rows follow the order of the Parameter enum, because the code reads values by enum index; the
// assertion below checks only the number of rows.
constexpr ParameterDescriptor kEconomyReverbParameters[] = {
    {0, "PreDelay", 0, 0.0f, "Pre-Delay", &economyReverbPreDelayType, nullptr, 0},
    {1, "RevTime", 0, 0.5f, "Time", &economyReverbTimeType, nullptr, 0},
    {2, "LowCut", 0, 0.5f, "Low Cut", &reverbLowCutType, nullptr, 0},
    {3, "HighCut", 0, 0.75f, "High Cut", &reverbHighCutType, nullptr, 0},
    {4, "Damping", 0, 0.75f, "Damping", &reverbHighCutType, nullptr, 0},
    {5, "Size", 0, 1.0f, "Size", &percent, nullptr, 0},
    {6, "Width", 0, 0.5f, "Width", &percent, nullptr, 0},
    {7, "Mix", 0, 0.5f, "Mix", &percent, nullptr, 0},
};
static_assert(sizeof(kEconomyReverbParameters) / sizeof(kEconomyReverbParameters[0])
                  == EconomyReverb::ParameterCount,
              "one row per parameter");

// The six diffusion segments as shares of a': growing, mutually
// incommensurate lengths.
constexpr float kEconomySegments[6] = {0.1706f, 0.2586f, 0.3344f, 0.4271f, 0.7309f, 1.0f};
// Under this the wet signal is inaudible enough to switch the layout.
constexpr float kEconomySwitchLevel = 0.01f;

} // namespace

EconomyReverb::EconomyReverb(qel::INode* parent, qvStreamInfo* streamInfo) : SwitchingReverb(parent, streamInfo)
{
    setRamps(m_gains, GainCount);
    initParameters(kEconomyReverbParameters, ParameterCount, ParameterCount);
    EconomyReverb::prepare(streamInfo);
}

EconomyReverb::~EconomyReverb() = default;

// Both buffer sizes are set before buildLayout, which wraps its offsets by m_ringSize and scales
// m_base by m_lineLength. The rebuild request is cleared before the gains settle, since a pending
// one makes setGainTargets choose zero for the wet gain.
bool EconomyReverb::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    const float rate = sampleRate;
    tailLength = prepareRing(m_ring, m_ringSize, m_write, 0.5f);
    m_lineLength = std::max(2, int(0.2f * rate));
    for (K7FloatBuffer& line : m_lines)
        line.resize(m_lineLength, 0);
    m_lineWrite = 0;
    m_highState = m_lowState = 0.0f;
    std::fill(m_damped, m_damped + 4, 0.0f);
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    m_rebuild.clear();
    settleGains();
    buildLayout();
    return true;
}

void EconomyReverb::setParameter(int index, float value)
{
    const float previous = getParameter(index);
    qvDSP::setParameter(index, value);
    const float rate = sampleRate;
    // The mute starts before the request is raised: if the rebuild were taken between the two
    // calls in the other order, the wet signal could come back before the mute began.
    if ((index == PreDelay || index == Size) && changedAudibly(index, previous)) {
        m_mute.start(int(rate * (index == Size ? 0.5f : 0.2f)));
        m_rebuild.request();
    }
    apply(index);
}

void EconomyReverb::apply(int index)
{
    const float v = getParameter(index);
    const float rate = sampleRate;
    auto corner = [&](const qvParameterTypeExp& type) { return k7ShapeParameter(type.toValue(v) / rate); };
    switch (index) {
    case RevTime: {
        // Time 0.5 gives g = 0.713, m_g5 = 0.758 and m_g6 = 0.708; at 1 they are 0.918, 0.828 and
        // 0.778. All stay below 1, which keeps the network and the last two allpass stages
        // decaying.
        const float g = 1.0f - std::exp(-2.5f * v);
        const float shared = 0.5f * (g + 0.5f * (g - g * g));
        m_feedback = g;
        m_g5 = shared + 0.35f;
        m_g6 = shared + 0.3f;
        break;
    }
    case LowCut: m_cLow = corner(reverbLowCutType); break;
    // A coefficient of 1 makes the one-pole follow its input exactly, so the top of the range
    // switches the filter off.
    case HighCut: m_cHigh = v > 0.99f ? 1.0f : corner(reverbHighCutType); break;
    case Damping: m_cDamp = v > 0.99f ? 1.0f : corner(reverbHighCutType); break;
    case Width:
        // Mix is applied again because the wet level also depends on Width.
        m_gains[Spread].target = 0.5f - 0.5f * v;
        apply(Mix);
        break;
    case Mix: {
        const float width = getParameter(Width);
        m_gains[Dry].target = 1.0f - v * v;
        // The two branches meet at 0.5. With Mix and Width at 0.5 the wet target is 0.5 x 0.32 =
        // 0.16, against a dry gain of 0.75.
        m_wetTarget = (v < 0.5f ? 2.0f * v * v : v) * (0.37f - 0.1f * width);
        break;
    }
    default: break; // PreDelay and Size act through the layout
    }
}

void EconomyReverb::buildLayout()
{
    const float s = getParameter(Size);
    const float rate = sampleRate;
    // Runs from 0.45 to 0.99 of the line, so each tap distance stays shorter than the line and one
    // wrap is enough. At 48 kHz and Size 1 the base is about 9504 samples, and the first diffusion
    // segment int(0.1706 x 1720) = 293.
    m_base = (0.45f + 0.54f * (2.0f * s - s * s)) * float(m_lineLength);
    const float segment = 0.181f * m_base;
    int at = 0;
    m_offsets[0] = 0;
    for (int k = 0; k < 6; ++k) {
        at += int(kEconomySegments[k] * segment);
        at -= at >= m_ringSize ? m_ringSize : 0;
        m_offsets[k + 1] = at;
    }
    const float preDelayMs = economyReverbPreDelayType.toValue(getParameter(PreDelay));
    // The extra sample keeps the pre-delay read apart from the slot that renderReverb has just
    // written, even at zero milliseconds.
    at += int(preDelayMs * 0.001f * rate) + 1;
    at %= m_ringSize;
    m_offsets[7] = at;
}

void EconomyReverb::switchAllPending()
{
    if (m_rebuild.take())
        buildLayout();
}

void EconomyReverb::switchFadedPending()
{
    // take() is tested last, so the request stays pending until the wet gain has really fallen.
    if (m_rebuild.pending() && m_gains[Wet].current < kEconomySwitchLevel && m_rebuild.take())
        buildLayout();
}

void EconomyReverb::setGainTargets()
{
    m_gains[Wet].target = m_mute.active() || m_rebuild.pending() ? 0.0f : m_wetTarget.get();
}

void EconomyReverb::renderReverb(const float* inL, const float* inR, float* outL, float* outR, int n)
{
    float* const ring = m_ring.data;
    const int ringSize = m_ringSize;
    int w = m_write;
    int o[Positions];
    std::copy(m_offsets, m_offsets + Positions, o);
    const float gs[6] = {0.5f, 0.5f, 0.5f, 0.5f, m_g5, m_g6};

    float* const lb = m_lines[0].data;
    float* const lc = m_lines[1].data;
    float* const ld = m_lines[2].data;
    float* const le = m_lines[3].data;
    const int length = m_lineLength;
    // Tap distances behind the write index: a Householder network's four
    // lines at ratios of 0.79, and two short taps for the stereo image.
    const float a = m_base;
    const float k79 = 0.79f, k72 = 0.72f;
    const int dist[6] = {int(a), int(k79 * a), int(k79 * k79 * a), int(k79 * k79 * k79 * a),
                         int(k72 * k79 * k79 * k79 * a), int(k79 * k72 * k79 * k79 * k79 * a)};
    int lw = m_lineWrite;

    const float cHigh = m_cHigh, cLow = m_cLow, cDamp = m_cDamp, fb = m_feedback;
    float h = m_highState, l = m_lowState;
    float dB = m_damped[0], dC = m_damped[1], dD = m_damped[2], dE = m_damped[3];
    K7Ramp& dry = m_gains[Dry];
    K7Ramp& wet = m_gains[Wet];
    K7Ramp& spread = m_gains[Spread];
    float gd = dry.current, gw = wet.current, gsp = spread.current;
    // The last two taps read the fourth and third line again at shorter distances, hence the
    // swapped order.
    const float* const tapLines[6] = {lb, lc, ld, le, le, ld};
    for (int i = 0; i < n;) {
        // A run of samples in which no ring position and no line tap wraps:
        // each access is then a fixed pointer moved by the sample's step,
        // instead of a wrap test per access and sample.
        int span = n - i;
        float* at[Positions];
        for (int k = 0; k < Positions; ++k) {
            int p = w + o[k];
            p -= p >= ringSize ? ringSize : 0;
            at[k] = ring + p;
            // Ring pointers move down, so position p allows p + 1 samples; line pointers move up
            // and allow length - q.
            span = std::min(span, p + 1);
        }
        const int next = lw + 1 == length ? 0 : lw + 1;
        span = std::min(span, length - next);
        const float* taps[6];
        for (int k = 0; k < 6; ++k) {
            int q = next - dist[k];
            q += q < 0 ? length : 0;
            taps[k] = tapLines[k] + q;
            span = std::min(span, length - q);
        }
        for (int t = 0; t < span; ++t, ++i) {
            const float xl = inL[i];
            const float xr = inR[i];
            h += cHigh * (xl + xr + k7DenormalGuard - h);
            l += cLow * (h - l);
            float u = h - l + k7DenormalGuard;
            for (int k = 0; k < 6; ++k) {
                // Each stage reads its far end before the next stage overwrites that slot. The
                // delay is the difference between the two offsets.
                const float y = at[k + 1][-t] - gs[k] * u;
                at[k][-t] = u + gs[k] * y;
                u = y;
            }
            at[6][-t] = u;
            const float v = at[7][-t];

            const int lwt = next + t;
            // With feedback 1, damped values of 1, 0, 0, 0 return as -0.5, 0.5, 0.5, 0.5: the
            // energy is unchanged, so only m_feedback and the damping make the tail decay.
            const float W = v + fb * 0.5f * (dB + dC + dD + dE);
            lb[lwt] = W - fb * dB;
            lc[lwt] = W - fb * dC;
            ld[lwt] = W - fb * dD;
            le[lwt] = W - fb * dE;
            dB += cDamp * (taps[0][t] - dB);
            dC += cDamp * (taps[1][t] - dC);
            const float tD = taps[2][t];
            dD += cDamp * (tD - dD);
            const float tD2 = taps[5][t];
            const float tE = taps[3][t];
            dE += cDamp * (tE - dE);
            const float tE2 = taps[4][t];

            gd += dry.increment;
            gw += wet.increment;
            gsp += spread.increment;
            // At a spread of 0.5 (Width 0) both sides get the average of the two tap differences
            // and the wet signal is mono; at 0 each side keeps its own.
            const float s = gsp * ((tD2 - tD) - (tE - tE2));
            outL[i] = gw * (tE - tE2 + v + s) + gd * xl;
            outR[i] = gw * (v - s + tD2 - tD) + gd * xr;
        }
        w -= span;
        // Position 0 limits the span to w + 1, so w falls to -1 at the lowest and one addition
        // wraps it.
        w += w < 0 ? ringSize : 0;
        lw = next + span - 1;
    }
    m_write = w;
    m_lineWrite = lw;
    m_highState = h;
    m_lowState = l;
    m_damped[0] = dB;
    m_damped[1] = dC;
    m_damped[2] = dD;
    m_damped[3] = dE;
    dry.current = gd;
    wet.current = gw;
    spread.current = gsp;
}
