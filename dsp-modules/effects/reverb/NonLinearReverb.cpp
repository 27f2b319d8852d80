/*
 * Makes a reverb whose tail does not simply die away: a gated mode sums equal echoes that stop
 * after a set time, and a reverse mode runs long allpass chains. The input goes into an
 * interleaved stereo line that supplies both the delayed dry signal and the filtered feed of a
 * ring, where all stages of the current mode live. setParameter only requests changes of delay,
 * time or shape; setGainTargets fades the signal concerned, and the switch methods then run
 * updateDryDelay or buildLayout. renderReverb picks the loop for the mode that buildLayout chose.
 */
#include "reverb/NonLinearReverb.h"

#include "K7Engine/EngineParameterTypes.h"
#include "reverb/ReverbParameterTypes.h"
#include "reverb/ReverbUnits.h"

#include <algorithm>
#include <cmath>

namespace {

using k7types::percent;

// Serves both the Mix row below and the initial m_mixDefault, so the two agree until setData
// changes the latter.
constexpr float kNonLinearMixDefault = 0.5f;

// Row order must match the Parameter enum, by which values are read; the assertion below covers
// only the count.
constexpr ParameterDescriptor kNonLinearReverbParameters[] = {
    {0, "DryDelay", 0, 0.0f, "Dry Delay", &nonLinearDryDelayType, nullptr, 0},
    {1, "PreDelay", 0, 0.0f, "Pre-Delay", &nonLinearPreDelayType, nullptr, 0},
    {2, "RevTime", 0, 0.5f, "Time", &nonLinearTimeType, nullptr, 0},
    {3, "Diffusion", 0, 1.0f, "Diffusion", &percent, nullptr, 0},
    {4, "LowCut", 0, 0.5f, "Low Cut", &reverbLowCutType, nullptr, 0},
    {5, "HighCut", 0, 0.75f, "High Cut", &reverbHighCutType, nullptr, 0},
    {6, "Width", 0, 0.5f, "Width", &percent, nullptr, 0},
    {7, "Shape", 0, 0.0f, "Shape", &nonLinearShapeType, nullptr, 0},
    {8, "Mix", 0, kNonLinearMixDefault, "Mix", &percent, nullptr, 0},
};
static_assert(sizeof(kNonLinearReverbParameters) / sizeof(kNonLinearReverbParameters[0])
                  == NonLinearReverb::ParameterCount,
              "one row per parameter");

constexpr float kNonLinearSwitchLevel = 0.01f;

// Reverse: seventeen stage lengths at 48 kHz - a run of five, a run of six
// and a run of six, each growing by about 1.47 per stage.
constexpr int kReverseLengths[17] = {479,  719,  1069, 1567, 2309, 503,  757,  1123, 1657,
                                     2447, 3607, 659,  967,  1433, 2113, 3119, 4603};
// Gated: the six diffusion stages at 48 kHz (scaled with the gate).
constexpr int kGatedDiffusion[6] = {659, 971, 1433, 2113, 3119, 4603};

// Gated rows: the gate multiplier m, the span (the gate at m = 1) and four
// comb gaps, each gap a whole divisor of the span so that every comb sums
// span / gap equal echoes.
struct NonLinearGateRow
{
    int m;
    int span;
    int gaps[4];
};
// In the first row 1512 / 378, 252, 216 and 168 gives 4, 6, 7 and 9 echoes. A changed row must
// keep these divisions exact, or a comb's echoes would no longer cancel at the end of the gate.
constexpr NonLinearGateRow kGateRows[7] = {
    {1, 1512, {378, 252, 216, 168}}, {1, 1680, {336, 280, 240, 210}}, {1, 2520, {504, 360, 315, 280}},
    {1, 3465, {693, 495, 385, 315}}, {2, 2520, {504, 360, 315, 280}}, {2, 3465, {693, 495, 385, 315}},
    {3, 2520, {504, 360, 315, 280}},
};

} // namespace

NonLinearReverb::NonLinearReverb(qel::INode* parent, qvStreamInfo* streamInfo)
    : SwitchingReverb(parent, streamInfo), m_mixDefault(kNonLinearMixDefault)
{
    setRamps(m_gains, GainCount);
    initParameters(kNonLinearReverbParameters, ParameterCount, ParameterCount);
    NonLinearReverb::prepare(streamInfo);
}

NonLinearReverb::~NonLinearReverb() = default;

// The line size comes before buildLayout and updateDryDelay, which limit their delays by it. It is
// even and the write slot starts at 1, so the slots stay odd through every wrap: left sits at the
// odd slot, right just below it. Both change requests are cleared before the gains settle, because
// a pending one makes setGainTargets choose zero.
bool NonLinearReverb::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    const int q = prepareRing(m_ring, m_ringSize, m_write, 1.65f);
    m_lineSize = 2 * q + 2;
    m_line.resize(m_lineSize, 0);
    m_lineWrite = 1;
    tailLength = 2 * q + 1;
    m_high1 = m_high2 = m_low = 0.0f;
    m_dryChange.clear();
    m_rebuild.clear();
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    buildLayout();
    // Fresh memory is silent already: no flush before the gate runs.
    m_gateWait = 0;
    updateDryDelay();
    settleGains();
    return true;
}

void NonLinearReverb::setParameter(int index, float value)
{
    const float previous = getParameter(index);
    qvDSP::setParameter(index, value);
    const float v = getParameter(index);
    if (index == DryDelay) {
        m_dryChange.request();
    } else if ((index == PreDelay || index == RevTime || index == Shape) && changedAudibly(index, previous)) {
        // Only a new time adds a mute that outlasts the switch: 0.5 gives 0.6 s, or 28800 samples
        // at 48 kHz. The other two stay silent just until the rebuild is taken.
        if (index == RevTime) {
            const float rate = sampleRate;
            m_mute.start(int(v * 1.2f * rate));
        }
        m_rebuild.request();
    }
    apply(index);
}

void NonLinearReverb::apply(int index)
{
    const float v = getParameter(index);
    const float rate = sampleRate;
    auto corner = [&](const qvParameterTypeExp& type) { return k7ShapeParameter(type.toValue(v) / rate); };
    switch (index) {
    case LowCut: m_cLow = corner(reverbLowCutType); break;
    case HighCut: m_cHigh = v > 0.99f ? 1.0f : corner(reverbHighCutType); break;
    case Width:
        // Runs from 0.5 at no width to 0 at full width; setGainTargets converts it for the current
        // mode. Mix follows because the wet level falls as Width rises.
        m_widthTarget = 0.5f - 0.5f * v;
        apply(Mix);
        break;
    case Mix:
        m_dryTarget = 1.0f - v * v;
        m_wetTarget = (v < 0.5f ? 2.0f * v * v : v) * (0.1f - 0.04f * getParameter(Width));
        break;
    default: break; // the delays, Time, Diffusion and Shape are read where they act
    }
}

bool NonLinearReverb::setData(int id, const void* data, int length)
{
    // Acts on the identifier alone; data and length are not read for it.
    if (uint32_t(id) == qvFourCC("TRCC")) {
        m_mixDefault.makeWet();
        m_mixDefault.setWet(*this, Mix);
        return true;
    }
    return K7Effect::setData(id, data, length);
}

int NonLinearReverb::resetToDefaults()
{
    // The base class restores its defaults first, then Mix is overwritten with the default that
    // setData may have changed. In the other order the table's value could win.
    const int count = K7Effect::resetToDefaults();
    storeValue(Mix, m_mixDefault.value());
    return count;
}

void NonLinearReverb::updateDryDelay()
{
    const float rate = sampleRate;
    const float ms = nonLinearDryDelayType.toValue(getParameter(DryDelay));
    // Counted in slots, two per sample: 10 ms at 48 kHz is 480 samples or 960 slots. Truncating
    // before doubling keeps the delay even, so left and right cannot swap.
    m_dryDelay = std::min(m_lineSize - 2, 2 * int(ms * 0.001f * rate));
}

void NonLinearReverb::buildLayout()
{
    const float rate = sampleRate;
    const float preDelayMs = nonLinearPreDelayType.toValue(getParameter(PreDelay));
    m_preDelay = std::min(m_lineSize - 2, 2 * int(preDelayMs * 0.001f * rate));
    m_mode = getParameter(Shape) >= 0.5f ? Mode::Reverse : Mode::Gated;
    const float time = getParameter(RevTime);
    auto add = [this](int at, int length) {
        at += length;
        return at >= m_ringSize ? at % m_ringSize : at;
    };
    if (m_mode == Mode::Reverse) {
        // Stage lengths grow with the square of the time. The minimum keeps them from shrinking to
        // nothing at Time 0: at 48 kHz the shortest is then int(0.004 x 479) = 1 sample.
        const float t = std::max(time, 0.04f);
        const float scale = 2.5f * t * t * rate * kReverbK48;
        m_offsets[0] = 0;
        for (int k = 0; k < 17; ++k)
            m_offsets[k + 1] = add(m_offsets[k], int(scale * float(kReverseLengths[k])));
        m_gate = 0;
        m_gateWait = 0;
        return;
    }
    // At 48 kHz a time of 0.4 gives 5498 samples, row 4 and a gate of 2 x 2520 = 5040. A time of
    // 0.5 gives 8592, beyond the table, so row 2 is used with m = 3 and the gate is 7560.
    const float g = 0.716f * time * time * rate;
    const int samples = int(g);
    NonLinearGateRow row;
    if (g > 7560.0f) {
        row = kGateRows[2];
        row.m = samples / 2520;
    } else {
        row = kGateRows[std::min(6, samples / 1100)];
    }
    const float scale = std::max(0.005f, float(row.m) * 0.1f * rate * kReverbK48);
    // The gate restarts from an empty comb: p0 at the write index.
    m_offsets[0] = 0;
    for (int k = 0; k < 6; ++k)
        m_offsets[k + 1] = add(m_offsets[k], int(scale * float(kGatedDiffusion[k])));
    // Gate and gaps are multiplied by the same whole number rather than scaled by the rate, which
    // keeps each gap an exact divisor of the gate.
    m_offsets[7] = add(m_offsets[6], row.m * row.span);
    for (int k = 0; k < 4; ++k)
        m_offsets[8 + k] = add(m_offsets[7 + k], row.m * row.gaps[k]);
    m_gate = row.m * row.span;
    // The gate runs once the last comb segment has passed the write point:
    // by then the combs hold only the zeros written meanwhile.
    m_gateWait = m_offsets[10] + 1;
}

void NonLinearReverb::setGainTargets()
{
    m_gains[Dry].target = m_dryChange.pending() ? 0.0f : m_dryTarget.get();
    m_gains[Wet].target = m_rebuild.pending() || m_mute.active() ? 0.0f : m_wetTarget.get();
    const float width = m_widthTarget;
    // The modes read the spread in opposite senses. For Width 0 the gated mode gets 0.5 and the
    // reverse mode 0, which removes the side signal in both; for full width they get 0 and 0.33.
    m_gains[Spread].target = m_mode == Mode::Reverse ? 0.33f - 0.66f * width : width;
}

void NonLinearReverb::switchAllPending()
{
    // Takes both changes without looking at the gains, unlike switchFadedPending.
    if (m_dryChange.take())
        updateDryDelay();
    if (m_rebuild.take()) {
        buildLayout();
        m_gateWait = 0; // the combs hold only what has died away
    }
}

void NonLinearReverb::switchFadedPending()
{
    // Dry and wet wait for their own gain, so a new dry delay leaves the reverb sounding and a new
    // layout leaves the dry signal alone. take() comes last so that a request is not used up too
    // early.
    if (m_dryChange.pending() && m_gains[Dry].current < kNonLinearSwitchLevel && m_dryChange.take())
        updateDryDelay();
    if (m_rebuild.pending() && m_gains[Wet].current < kNonLinearSwitchLevel && m_rebuild.take())
        buildLayout();
}

void NonLinearReverb::renderReverb(const float* inL, const float* inR, float* outL, float* outR, int n)
{
    if (m_mode == Mode::Reverse)
        render<Mode::Reverse>(inL, inR, outL, outR, n);
    else
        render<Mode::Gated>(inL, inR, outL, outR, n);
}

template <NonLinearReverb::Mode M>
void NonLinearReverb::render(const float* inL, const float* inR, float* outL, float* outR, int n)
{
    constexpr bool reverse = M == Mode::Reverse;
    // Offsets 12 to 17 are not rebuilt in gated mode. Counting only the positions in use keeps
    // leftovers from the reverse layout from shortening the runs.
    constexpr int used = reverse ? 18 : 12;
    float* const line = m_line.data;
    const int lineSize = m_lineSize;
    int wF = m_lineWrite;
    auto wrapSlot = [lineSize](int s) { return s >= lineSize ? s - lineSize : s; };
    // Writing moves down the line, so older samples lie above the write slot. Slot and delay are
    // each below lineSize, so one subtraction wraps the sum.
    int r = wrapSlot(wF + m_preDelay);
    int e = wrapSlot(wF + m_dryDelay);

    float* const ring = m_ring.data;
    const int ringSize = m_ringSize;
    int w = m_write;
    int o[Positions];
    std::copy(m_offsets, m_offsets + Positions, o);
    int gateWait = m_gateWait;

    // Diffusion scales the allpass coefficients between 40 and 100 percent; at 0.5 the first one
    // is 0.7 x 0.69 = 0.483.
    const float t = 0.4f + 0.6f * getParameter(Diffusion);
    const float inputGain = reverse ? 8.0f : 2.0f;
    const float cHigh = m_cHigh, cLow = m_cLow;
    float k1 = m_high1, k2 = m_high2, lc = m_low;
    K7Ramp& dry = m_gains[Dry];
    K7Ramp& wet = m_gains[Wet];
    K7Ramp& spread = m_gains[Spread];
    float gd = dry.current, gw = wet.current, gs = spread.current;

    for (int i = 0; i < n;) {
        // A run of samples in which no ring position and no slot of the
        // input line wraps: each access is then a fixed pointer moved by the
        // sample's step, instead of a wrap test per access and sample. The
        // line's slots are odd and move down by two per sample.
        int span = std::min({n - i, (wF + 1) / 2, (r + 1) / 2, (e + 1) / 2});
        float* at[used];
        for (int k = 0; k < used; ++k) {
            int p = w + o[k];
            p -= p >= ringSize ? ringSize : 0;
            at[k] = ring + p;
            span = std::min(span, p + 1);
        }
        float* const lineIn = line + wF;
        const float* const lineWet = line + r;
        const float* const lineDry = line + e;
        for (int j = 0; j < span; ++j, ++i) {
            // The input is stored before the wet and dry reads, because with a delay of zero they
            // read these same slots.
            lineIn[-2 * j] = inL[i];
            lineIn[-2 * j - 1] = inR[i];
            const float s = lineWet[-2 * j] + lineWet[-2 * j - 1];
            k1 += cHigh * (s * inputGain + k7DenormalGuard - k1);
            k2 += cHigh * (k1 - k2);
            lc += cLow * (k2 - lc);
            float u = k2 - lc + k7DenormalGuard;
            gd += dry.increment;
            gw += wet.increment;
            gs += spread.increment;

            // Allpass stage: write at position a, read at b.
            auto stage = [&at, j](int a, int b, float c, float x) {
                // The far end is read before the near end is written, and the next stage then
                // reuses the far slot as its near end. Stages must therefore run in rising order.
                const float y = at[b][-j] - c * x;
                at[a][-j] = x + c * y;
                return y;
            };
            float wetL = 0.0f, wetR = 0.0f;
            if (reverse) {
                static constexpr float kFirst[5] = {0.69f, 0.59f, 0.49f, 0.39f, 0.29f};
                static constexpr float kSecond[6] = {0.64f, 0.54f, 0.44f, 0.34f, 0.24f, 0.14f};
                static constexpr float kThird[5] = {0.59f, 0.49f, 0.39f, 0.29f, 0.19f};
                float y4 = 0.0f;
                for (int k = 0; k < 5; ++k) {
                    if (k == 4)
                        y4 = u;
                    u = stage(k, k + 1, kFirst[k] * t, u);
                }
                const float y5 = u;
                for (int k = 0; k < 6; ++k)
                    u = stage(5 + k, 6 + k, kSecond[k] * t, u);
                const float y11 = u;
                // The third run does not continue from y11: it branches off around the fifth stage
                // of the first run, so runs two and three sound side by side. Position 11 can be
                // overwritten here because the second run has already read it.
                at[11][-j] = y4 + 0.69f * t * y5;
                u = at[12][-j] - 0.69f * t * y5;
                for (int k = 0; k < 5; ++k)
                    u = stage(12 + k, 13 + k, kThird[k] * t, u);
                const float y16 = u;
                wetL = y11 - gs * y16;
                wetR = 1.155f * (y11 + gs * y16);
            } else {
                static constexpr float kDiffusion[6] = {0.69f, 0.59f, 0.49f, 0.39f, 0.29f, 0.19f};
                for (int k = 0; k < 6; ++k)
                    u = stage(k, k + 1, kDiffusion[k] * t, u);
                if (gateWait == 0) {
                    at[6][-j] = u;
                    // Each comb adds its own output from one gap earlier. An input sample thus
                    // repeats every gap until its negative copy arrives from position 7, one gate
                    // later, and cancels the repetition. All four sums are formed before the
                    // writes, which overwrite slots just read.
                    const float d = u - at[7][-j];
                    const float c1 = d + at[8][-j];
                    const float c2 = d + at[9][-j];
                    const float c3 = d + at[10][-j];
                    const float c4 = d + at[11][-j];
                    at[7][-j] = c1;
                    at[8][-j] = c2;
                    at[9][-j] = c3;
                    at[10][-j] = c4;
                    // With a spread of 0.5 both sides hold c1 - c2 plus the mean of c3 and c4; at
                    // 0 the left keeps c4 and the right c3.
                    wetL = c1 - c2 + c4 - gs * (c4 - c3);
                    wetR = c1 - c2 + c3 + gs * (c4 - c3);
                } else {
                    // While the gate waits, zeros replace the diffused signal and the wet output
                    // is silent, but the diffusion stages keep running. Counting per sample lets
                    // the gate open in the middle of a block.
                    at[6][-j] = 0.0f;
                    --gateWait;
                }
            }

            outL[i] = gd * lineDry[-2 * j] + gw * wetL;
            outR[i] = gd * lineDry[-2 * j - 1] + gw * wetR;
        }
        auto down = [lineSize, span](int slot) {
            // The span leaves a slot at -1 or above, and adding the even line size makes it odd
            // again.
            slot -= 2 * span;
            return slot < 0 ? slot + lineSize : slot;
        };
        wF = down(wF);
        r = down(r);
        e = down(e);
        w -= span;
        w += w < 0 ? ringSize : 0;
    }
    m_lineWrite = wF;
    m_write = w;
    m_gateWait = gateWait;
    m_high1 = k1;
    m_high2 = k2;
    m_low = lc;
    dry.current = gd;
    wet.current = gw;
    spread.current = gs;
}
