#include "colour/VintageFilter.h"

#include "K7Dsp/FloatQuad.h"
#include "K7Engine/qvStreamInfo.h"

#include "colour/ColourParameterTypes.h"

#include <algorithm>
#include <cmath>
#include <xmmintrin.h>

namespace {

constexpr ParameterDescriptor kVintageFilterParameters[] = {
    {0, "Mode", 0, 0.0f, "Mode", &colFilterModeType, nullptr, ParameterDescriptor::StructureFlags},
    {1, "Cutoff", 0, 0.5f, "Cutoff", &colCutoffType, nullptr, 0},
    {2, "Resonance", 0, 0.5f, "Resonance", &colPercentType, nullptr, 0},
    {3, "Fat", 0, 0.5f, "Fat", &colFatType, nullptr, 0},
    {4, "EnvDepth", 0, 0.5f, "Env Depth", &colBiPercentType, nullptr, 0},
    {5, "Attack", 0, 0.1f, "Attack", &colFilterTimeType, nullptr, 0},
    {6, "Release", 0, 0.25f, "Release", &colFilterTimeType, nullptr, 0},
    {7, "LfoDepth", 0, 0.0f, "LFO Depth", &colPercentType, nullptr, 0},
    {8, "LfoRate", 0, 0.5f, "LFO Rate", &colLfoRateType, nullptr, 0},
    {9, "LfoSync", 0, 0.0f, "LFO Sync", &colOnOffType, nullptr, 0},
    {10, "Output", 0, 1.0f, "Output", &colOutputLevelType, nullptr, 0},
};
static_assert(sizeof(kVintageFilterParameters) / sizeof(kVintageFilterParameters[0])
                  == VintageFilter::ParameterCount,
              "one row per parameter");
constexpr ParameterDescriptor kVintageFilterSyncedRate = {8, "LfoRate", 0, 0.5f, "LFO Rate", &colNoteValueType,
                                                          nullptr, 0};

// The control tick, in seconds.
constexpr float kVintageTick = 0.0005f;
// The modulated cutoff's ceiling (a share of the doubled rate's band).
constexpr float kVintageCutoffCeiling = 0.4535f;
// ln(10000): an envelope of 1e-4 (silence) leaves the cutoff as set.
constexpr float kVintageEnvelopeOffset = 9.21f;
// The stage coefficient below which the second half-sample steps stage by
// stage (a cutoff under about a hertz).
constexpr float kVintageUnrollFloor = 1e-5f;

// The stage feedback's soft clip, lane by lane: q - 4/3 q^3 with
// q = |z + 1/4| - |z - 1/4| = 2 clamp(z, -1/4, 1/4), written in the clamp c
// (the factors 2 and 8 are exact) so the path from z is a clamp, a square
// and one multiply-add: the clip sits twice per frame on the feedback loop.
inline K7FloatQuad vintageSaturate(K7FloatQuad z)
{
    const K7FloatQuad c = _mm_min_ps(_mm_max_ps(z, _mm_set1_ps(-0.25f)), _mm_set1_ps(0.25f));
    return (c + c) - ((8.0f * 1.3333334f) * c) * (c * c);
}

// Both channels' four stages: left in lane 0, right in lane 1, lanes 2 and
// 3 idle at zero, so one instruction does both channels' arithmetic.
struct VintageStagePair
{
    K7FloatQuad y[4];
    K7FloatQuad previous; // the previous stage-1 input
};

} // namespace

VintageFilter::VintageFilter(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    initParameters(kVintageFilterParameters, ParameterCount, ParameterCount);
    VintageFilter::prepare(streamInfo);
}

VintageFilter::~VintageFilter() = default;

bool VintageFilter::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    for (Channel& c : m_channels)
        c = Channel();
    m_tick = 1;
    m_period = std::max(1, int(kVintageTick * sampleRate + 0.5f));
    m_periodReciprocal = 1.0f / float(m_period);
    m_phase = 0.0;
    m_energy = m_envelope = 0.0001f;
    m_tracker = 0.0f;
    m_trackerRate = 3000.0f * sampleRateReciprocal;
    m_dcRate = 150.0f * sampleRateReciprocal;
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    m_position = 0.0f;
    m_currentMode = m_targetMode;
    m_cutoff = m_cutoffTarget;
    m_modulated = 0.45f;
    m_modulatedStep = 0.0f;
    m_output.snap();
    return true;
}

void VintageFilter::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    apply(index);
    if (index == LfoSync)
        notify(qvObserver::ParameterChanged, LfoRate, getParameter(LfoRate));
}

void VintageFilter::applyIncrement()
{
    const qvStreamInfo* info = streamInfo();
    if (m_sync.get())
        m_increment = (info ? info->beatsPerSample() : 0.0) * m_syncFactor.get() * double(m_period);
    else
        m_increment = 2.0 * double(colLfoRateType.toValue(getParameter(LfoRate))) / double(sampleRate)
                      * double(m_period);
}

void VintageFilter::apply(int index)
{
    const float x = getParameter(index);
    switch (index) {
    case Mode: m_targetMode = std::min(colourStep(colFilterModeType, x), int(HP)); break;
    case Cutoff: {
        const float c0 = colCutoffType.toValue(x) * sampleRateReciprocal * 0.87271f;
        m_cutoffTarget = c0 * (1.0f + 0.426f * c0);
        break;
    }
    case Resonance: m_resonance = 0.9f * x + 0.05f; break;
    case Fat: m_fat = 8.0f * x * x * x; break;
    case EnvDepth: m_envDepth = 8.0f * (x - 0.5f) * std::fabs(x - 0.5f); break;
    case Attack: m_attack = 1.0f - std::exp(-0.001f * std::exp(4.0f - 6.0f * x)); break;
    case Release: m_release = 1.0f - std::exp(-0.001f * std::exp(4.0f - 6.0f * x)); break;
    case LfoDepth: m_lfoDepth = 16.0f * x * x; break;
    case LfoRate:
        m_syncFactor = 2.0 * colCyclesPerBeat(colourStep(colNoteValueType, x));
        applyIncrement();
        break;
    case LfoSync:
        m_sync = x >= 0.5f;
        apply(LfoRate);
        break;
    case Output: m_output.target = x * x; break;
    default: break;
    }
}

const ParameterDescriptor* VintageFilter::getParameterDescriptor(int index) const
{
    if (index == LfoRate && getParameter(LfoSync) >= 0.5f)
        return &kVintageFilterSyncedRate;
    return qvDSP::getParameterDescriptor(index);
}

void VintageFilter::streamInfoChanged(int flags, double)
{
    if (flags & 0x20)
        applyIncrement();
}

double VintageFilter::songPhase() const
{
    const qvStreamInfo* info = streamInfo();
    if (!info)
        return m_phase;
    return std::fmod(std::fabs(info->position() - info->beatOrigin()) * m_syncFactor.get() + 1.0, 2.0) - 1.0;
}

namespace {

// The output of mode m (LP24, LP18, LP12, BP, HP; past HP, HP again) from
// the stages after a half-sample with stage input u.
template <int M>
inline K7FloatQuad vintageModeOutput(const K7FloatQuad* y, K7FloatQuad u)
{
    switch (M) {
    case 0: return y[3];
    case 1: return y[2];
    case 2: return y[1];
    case 3: return y[2] - y[0];
    default: return u - 2.0f * y[0] + y[1];
    }
}

// One half-sample of both channels' four stages, each y += t (in + old in
// - 2 y), from stage 0's drive d = u + old u - 2 y_0 (u the stage input).
// Grouped so that only one multiply-add per stage waits on the stage before:
// the ladder is one dependency chain, and its length is the filter's speed.
inline void vintageStepStages(VintageStagePair& c, K7FloatQuad d, float t)
{
    const K7FloatQuad o1 = c.y[0], o2 = c.y[1], o3 = c.y[2];
    c.y[0] += t * d;
    c.y[1] = (c.y[1] + t * (o1 - 2.0f * c.y[1])) + t * c.y[0];
    c.y[2] = (c.y[2] + t * (o2 - 2.0f * c.y[2])) + t * c.y[1];
    c.y[3] = (c.y[3] + t * (o3 - 2.0f * c.y[3])) + t * c.y[2];
}

// The same half-sample unrolled down the ladder for a t known before d:
// y_j += t^(j+1) d + t H_j with H_j = 2 (y_{j-1} - y_j) + t H_{j-1}, so all
// four stages wait on d by one multiply-add and one add, not four in a row.
// tPowers holds t, t^2, t^3, t^4.
inline void vintageStepStagesUnrolled(VintageStagePair& c, K7FloatQuad d, const float* tPowers)
{
    const float t = tPowers[0];
    const K7FloatQuad h1 = 2.0f * (c.y[0] - c.y[1]);
    const K7FloatQuad h2 = 2.0f * (c.y[1] - c.y[2]) + t * h1;
    const K7FloatQuad h3 = 2.0f * (c.y[2] - c.y[3]) + t * h2;
    // (d's product first: the compiler fuses it, not t H_j, into the add.)
    c.y[0] += t * d;
    c.y[1] += tPowers[1] * d + t * h1;
    c.y[2] += tPowers[2] * d + t * h2;
    c.y[3] += tPowers[3] * d + t * h3;
}

// The half-sample's output, morphed between mode M and the next, after the
// stages stepped on input u; u becomes the next half-sample's old input.
template <int M, bool Morph>
inline K7FloatQuad vintageStagesOutput(VintageStagePair& c, K7FloatQuad u, float position)
{
    c.previous = u;
    const K7FloatQuad a = vintageModeOutput<M>(c.y, u);
    if (!Morph)
        return a;
    return a + position * (vintageModeOutput<(M < 4 ? M + 1 : 4)>(c.y, u) - a);
}

} // namespace

void VintageFilter::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    const bool sync = m_sync.get();
    const bool silentInput = (f & qelPlugin::InputSilent) != 0;
    if (silentInput && tailCountdown < 1) {
        f |= qelPlugin::OutputSilent;
        m_position = 0.0f;
        m_currentMode = m_targetMode;
        m_cutoff = m_cutoffTarget;
        m_output.snap();
        if (sync) {
            m_phase = songPhase();
        } else {
            m_phase += double(frames) * double(m_periodReciprocal) * m_increment.get();
            m_phase = std::fmod(m_phase + 1.0, 2.0);
            if (m_phase < 0.0)
                m_phase += 2.0;
            m_phase -= 1.0;
        }
        return;
    }
    k7BeginEffectBlock(*this, f, frames);

    double tickIncrement = m_increment.get();
    if (sync) {
        double goal = songPhase();
        while (goal - m_phase > 1.0)
            goal -= 2.0;
        while (goal - m_phase < -1.0)
            goal += 2.0;
        tickIncrement += (goal - m_phase) * 4.0 * double(m_period) * double(sampleRateReciprocal);
    }
    const bool ramping = m_output.begin(smoothingStep);

    // The morph towards the target mode, one neighbour at a time.
    const int target = m_targetMode;
    float positionStep = 0.0f;
    if (m_currentMode != target || m_position > 0.0f) {
        float goal;
        if (m_currentMode < target) {
            if (m_position > 0.97f) {
                m_position = 0.0f;
                ++m_currentMode;
            }
            goal = m_currentMode == target ? 0.0f : 1.0f;
        } else {
            if (m_position < 0.03f && target < m_currentMode) {
                m_position = 1.0f;
                --m_currentMode;
            }
            goal = 0.0f;
        }
        positionStep = goal > m_position ? smoothingStep : goal < m_position ? -smoothingStep : 0.0f;
        const float end = m_position + positionStep * float(frames);
        if (end > 1.0f)
            positionStep = (1.0f - m_position) / float(frames);
        else if (end < 0.0f)
            positionStep = -m_position / float(frames);
    }
    const int mode = std::min(std::max(m_currentMode, 0), int(HP));

    Block b;
    b.tickIncrement = tickIncrement;
    b.positionStep = positionStep;
    const bool morph = positionStep != 0.0f || m_position != 0.0f;
    switch (mode * 2 + (morph ? 1 : 0)) {
    case 0: render<0, false>(in, out, frames, offset, b, ramping); break;
    case 1: render<0, true>(in, out, frames, offset, b, ramping); break;
    case 2: render<1, false>(in, out, frames, offset, b, ramping); break;
    case 3: render<1, true>(in, out, frames, offset, b, ramping); break;
    case 4: render<2, false>(in, out, frames, offset, b, ramping); break;
    case 5: render<2, true>(in, out, frames, offset, b, ramping); break;
    case 6: render<3, false>(in, out, frames, offset, b, ramping); break;
    case 7: render<3, true>(in, out, frames, offset, b, ramping); break;
    default: render<4, false>(in, out, frames, offset, b, ramping); break;
    }
    // While it still rings, the tail goes on.
    if (silentInput && !K7Effect::isSilent(out, frames, offset, 2))
        tailCountdown = tailLength;
}

template <int M, bool Morph>
void VintageFilter::render(float** in, float** out, int frames, int offset, const Block& b, bool ramping)
{
    const float r = m_resonance;
    const float bias = r > 0.9f ? 1e-8f + 0.0001f * r : 1e-8f;
    const float fat = m_fat, envDepth = m_envDepth, lfoDepth = m_lfoDepth;
    const float attack = m_attack, release = m_release, cutoffTarget = m_cutoffTarget;
    float gain = m_output.current;
    const float gainStep = m_output.increment;
    float position = m_position;
    const float positionStep = b.positionStep;
    // The states in locals: the compiler cannot keep them in registers
    // while they are members that the output pointers might alias.
    const Stages& left = m_channels[0].stages;
    const Stages& right = m_channels[1].stages;
    VintageStagePair stages;
    for (int j = 0; j < 4; ++j)
        stages.y[j] = K7FloatQuad{left.y[j], right.y[j], 0.0f, 0.0f};
    stages.previous = K7FloatQuad{left.previous, right.previous, 0.0f, 0.0f};
    FilterState leftDecimator = m_channels[0].decimator;
    FilterState rightDecimator = m_channels[1].decimator;
    float leftDc = m_channels[0].dc, rightDc = m_channels[1].dc;
    float modulated = m_modulated, modulatedStep = m_modulatedStep;
    float tracker = m_tracker, energy = m_energy;
    const float trackerRate = m_trackerRate, dcRate = m_dcRate;
    int tick = m_tick;
    const float* inL = in[0] + offset;
    const float* inR = in[1] + offset;
    float* outL = out[0] + offset;
    float* outR = out[1] + offset;
    for (int i = 0; i < frames; ++i) {
        const K7FloatQuad x = {inL[i] + bias, inR[i] + bias, 0.0f, 0.0f};
        if (--tick <= 0) {
            tick = m_period;
            const float meanSquare = energy * m_periodReciprocal;
            energy = 0.0001f * float(m_period);
            m_envelope += (meanSquare > m_envelope ? attack : release) * (meanSquare - m_envelope);
            m_phase += b.tickIncrement;
            if (m_phase > 1.0)
                m_phase -= 2.0;
            m_cutoff += 0.03f * (cutoffTarget - m_cutoff);
            const float p = float(m_phase);
            const float goal = std::min(
                m_cutoff * std::exp((std::log(m_envelope) + kVintageEnvelopeOffset) * envDepth
                                    + (1.0f - std::fabs(p)) * p * lfoDepth),
                kVintageCutoffCeiling);
            modulatedStep = (goal - modulated) * m_periodReciprocal;
        }
        const float d = x[0] + x[1] - tracker;
        tracker += d * trackerRate;
        energy += d * d;

        const K7FloatQuad s = vintageSaturate(stages.y[3] - fat * x);
        modulated += modulatedStep;
        const float c = modulated;
        // t = w (1.8 - 0.8 w), where w = c - m (sl + sr) with m = c (0.2 - c)
        // below the 0.2 cut-off, else w = c; expanded as a quadratic in the
        // clips' sum, so that only two multiply-adds wait on the feedback.
        float t = c * (1.8f - 0.8f * c);
        if (c < 0.2f) {
            const float m = c * (0.2f - c);
            const float sum = s[0] + s[1];
            t += sum * (m * (1.6f * c - 1.8f) - (0.8f * m * m) * sum);
        }
        const float pc = (0.6f - c) * (0.6f - c);
        const float k = r * (3.5f * pc * pc + 3.02f * pc + 0.68f);

        // Stage 0's drive sums the clip's term last: only one multiply-add
        // waits on the clip (and in the first half, t on the clips' sum).
        const K7FloatQuad u0 = x - k * s;
        vintageStepStages(stages, (x + stages.previous - 2.0f * stages.y[0]) - k * s, t);
        const K7FloatQuad y0 = vintageStagesOutput<M, Morph>(stages, u0, position);
        const K7FloatQuad s1 = vintageSaturate(stages.y[3]);
        const K7FloatQuad d1 = (u0 - 2.0f * stages.y[0]) - k * s1;
        // Below kVintageUnrollFloor a step falls under the states' rounding,
        // where the unrolled sum would round it away differently: such
        // near-frozen frames keep the stage-by-stage form.
        if (t > kVintageUnrollFloor) {
            const float t2 = t * t;
            const float tPowers[4] = {t, t2, t2 * t, t2 * t2};
            vintageStepStagesUnrolled(stages, d1, tPowers);
        } else {
            vintageStepStages(stages, d1, t);
        }
        const K7FloatQuad y1 = vintageStagesOutput<M, Morph>(stages, -k * s1, position + positionStep);
        if (Morph)
            position += positionStep;
        const float yl = leftDecimator.decimate(y0[0], y1[0]);
        const float yr = rightDecimator.decimate(y0[1], y1[1]);
        leftDc += dcRate * (yl - leftDc);
        rightDc += dcRate * (yr - rightDc);
        if (ramping)
            gain += gainStep;
        outL[i] = gain * (yl - leftDc);
        outR[i] = gain * (yr - rightDc);
    }
    for (int j = 0; j < 4; ++j) {
        m_channels[0].stages.y[j] = stages.y[j][0];
        m_channels[1].stages.y[j] = stages.y[j][1];
    }
    m_channels[0].stages.previous = stages.previous[0];
    m_channels[1].stages.previous = stages.previous[1];
    m_channels[0].decimator = leftDecimator;
    m_channels[1].decimator = rightDecimator;
    m_channels[0].dc = leftDc;
    m_channels[1].dc = rightDc;
    m_modulated = modulated;
    m_modulatedStep = modulatedStep;
    m_tracker = tracker;
    m_energy = energy;
    m_tick = tick;
    m_position = std::min(std::max(position, 0.0f), 1.0f);
    if (ramping)
        m_output.current = gain;
}
