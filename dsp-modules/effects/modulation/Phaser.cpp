#include "modulation/Phaser.h"

#include "modulation/ModulationCommon.h"
#include "modulation/ModulationParameterTypes.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr ParameterDescriptor kPhaserParameters[] = {
    {0, "Sync", 0, 0.0f, "Sync", &modOnOffType, nullptr, 0},
    {1, "Rate", 0, 0.5f, "Rate", &modLfoRateType, nullptr, 0},
    {2, "Depth", 0, 0.5f, "Depth", &modPercentType, nullptr, 0},
    {3, "Feedback", 0, 0.5f, "Feedback", &modPercentType, nullptr, 0},
    {4, "LowCut", 0, 0.0f, "Low Cut", &modLowCutType, "Reduce bass boost caused by feedback", 0},
    {5, "Centre", 0, 0.5f, "Center", &modCentreType, "Centre frequency for Depth control", 0},
    {6, "Poles", 0, 0.666667f, "Poles", &modPolesType, "Each pair of poles produces one notch",
     ParameterDescriptor::StructureFlags},
    {7, "LfoWave", 0, 0.0f, "LFO Wave", &modPercentType, "Adjust from Triangle to Sine wave modulation", 0},
    {8, "Offset", 0, 0.5f, "Offset", &modDegreeType, "LFO phase offset between left/right channels", 0},
    {9, "Mix", 0, 0.5f, "Mix", &modPercentType, nullptr, 0},
};
static_assert(sizeof(kPhaserParameters) / sizeof(kPhaserParameters[0]) == Phaser::ParameterCount,
              "one row per parameter");
constexpr ParameterDescriptor kPhaserSyncedRate = {1, "Rate", 0, 0.5f, "Rate", &modNoteValueType, nullptr, 0};

// The update interval in seconds: 16 samples at 44.1 kHz (16 / 44100 in
// single precision: a hair over, so that the product truncates to 16).
constexpr float kPhaserUpdateSeconds = 0.00036281178f;
// ln 100: the sweep covers two decades, 100 Hz ... 10 kHz.
constexpr float kPhaserDecades = 4.605f;
// Feedback at 100 %.
constexpr float kPhaserFullFeedback = 0.92f;
// The highest gain round the feedback loop (allpass stages, low cut and
// feedback together): full feedback stays below it at 44.1 kHz and up.
constexpr float kPhaserLoopGainLimit = 0.99f;
// The sync follower corrects 4 / rate of the phase error per sample.
constexpr double kPhaserSyncPull = 4.0;

// The allpass coefficient 1 - e^exponent for a sweep exponent, kept inside
// the stable range: at rates below pi x 10 kHz (31.4 kHz) the top of the
// sweep would put the pole beyond -1. The glide between two updates stays between its
// ends, so clamping the ends is enough.
constexpr float kPhaserLowestCoefficient = -0.97f;
inline float phaserCoefficient(float exponent)
{
    return std::max(kPhaserLowestCoefficient, 1.0f - std::exp(exponent));
}

// One first-order allpass stage with coefficient a: y = x' + a (y' - x),
// summed so that the new input passes through one product and one
// difference only (the stages are a chain, one waiting for the other).
inline float phaserStage(float x, float a, float& xPrev, float& yPrev)
{
    const float y = (xPrev + a * yPrev) - a * x;
    xPrev = x;
    yPrev = y;
    return y;
}

// The n stages inside the feedback loop, worked out so that the input
// reaches the output through one multiply-add: stage k's output is its
// share of the states (the stages before it chained through their states
// alone) plus (-a)^(k + 1) times the input. Chained stage by stage, the
// loop from one sample's output back to the next sample's output ran
// through n multiply-adds in a row.
template <int n, typename Stage>
inline float phaserLoopStages(float in, float a, Stage* st)
{
    float fromStates = 0.0f;
    float share = 1.0f;
    float previous = in;
    for (int k = 0; k < n; ++k) {
        const float own = st[k].x + a * st[k].y;
        fromStates = k == 0 ? own : own - a * fromStates;
        share *= -a;
        const float y = fromStates + share * in;
        st[k].x = previous;
        st[k].y = y;
        previous = y;
    }
    return previous;
}

} // namespace

Phaser::Phaser(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    initParameters(kPhaserParameters, ParameterCount, ParameterCount);
    Phaser::prepare(streamInfo);
}

Phaser::~Phaser() = default;

bool Phaser::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    m_interval = std::max(1, int(sampleRate * kPhaserUpdateSeconds));
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    m_coefficient[0] = m_coefficient[1] = 0.0f;
    m_coefficientStep[0] = m_coefficientStep[1] = 0.0f;
    m_countdown = 1;
    m_phase = 0.0;
    clearStages(0);
    for (int c = 0; c < 2; ++c)
        m_feedbackSignal[c] = m_lowState[c] = 0.0f;
    for (K7Ramp* r : {&m_crossfade, &m_wet, &m_dry, &m_feedback})
        r->snap();
    m_offset = m_offsetTarget.get();
    return true;
}

void Phaser::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    apply(index);
    if (index == Sync)
        notify(qvObserver::ParameterChanged, Rate, getParameter(Rate));
}

void Phaser::apply(int index)
{
    const float x = getParameter(index);
    switch (index) {
    case Sync:
        m_sync = modStep(modOnOffType, x) != 0;
        apply(Rate);
        break;
    case Rate: {
        const double twice = 2.0 * modCyclesPerBeat(modStep(modNoteValueType, x));
        const qvStreamInfo* info = streamInfo();
        if (m_sync.get()) {
            m_twiceCycles = twice;
            m_syncOffset = twice * double(x);
            m_increment = info ? double(m_interval) * twice * info->beatsPerSample() : 0.0;
        } else {
            m_increment = double(modLfoRateType.toValue(x)) * 2.0 * m_interval / double(sampleRate);
        }
        break;
    }
    case Depth:
    case Centre: applySweep(); break;
    case Feedback: {
        // The low cut takes the one-pole's previous state from the output, so
        // it lifts the top by up to 2 / (2 - g). At rates below about 36 kHz
        // that took the loop's gain past 1 at full feedback: the feedback
        // yields where it would.
        const float lift = 1.0f - 0.5f * m_lowCut.get();
        m_feedback.target = std::min(kPhaserFullFeedback * x, kPhaserLoopGainLimit * lift);
        break;
    }
    case LowCut:
        m_lowCut = k7ShapeParameter(modLowCutType.toValue(x) * sampleRateReciprocal);
        apply(Feedback);
        break;
    case Poles: m_poles = modStep(modPolesType, x); break;
    case LfoWave: m_morph = 2.0f * x; break;
    case Offset: m_offsetTarget = 2.0f * x + 1.0f; break;
    case Mix:
        m_crossfade.target = x;
        m_wet.target = 2.0f * x - x * x;
        m_dry.target = 1.0f - x * x;
        break;
    default: break;
    }
}

void Phaser::applySweep()
{
    // f = 100 Hz x 100^((1 - Depth) Centre + Depth s): the coefficient is
    // 1 - 2 pi f / rate = 1 - e^(E + D s).
    const float depth = getParameter(Depth);
    const float d = kPhaserDecades * depth;
    m_sweepDepth = d;
    m_sweepBase = std::log(2.0f * float(M_PI) * sampleRateReciprocal) + kPhaserDecades
                  + (kPhaserDecades - d) * getParameter(Centre);
}

const ParameterDescriptor* Phaser::getParameterDescriptor(int index) const
{
    if (index == Rate && m_descriptors && getParameter(Sync) >= 0.5f)
        return &kPhaserSyncedRate;
    return qvDSP::getParameterDescriptor(index);
}

void Phaser::streamInfoChanged(int, double)
{
    apply(Rate);
}

float Phaser::sweepShape(double phase) const
{
    const float g = float(std::fabs(phase));
    const float morph = m_morph.get();
    if (morph < 1.0f)
        return g + morph * (g - g * g);
    const float h = 2.0f * g - g * g;
    return h + (morph - 1.0f) * (h * h - h);
}

void Phaser::clearStages(int from)
{
    for (auto& channel : m_stages) {
        for (int s = from; s < MaxStages; ++s)
            channel[s] = Stage{};
    }
}

void Phaser::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    const bool sync = m_sync.get();
    const qvStreamInfo* info = streamInfo();
    if (k7BeginEffectBlock(*this, f, frames) == K7EffectBlock::Silent) {
        for (K7Ramp* r : {&m_crossfade, &m_wet, &m_dry, &m_feedback})
            r->snap();
        m_offset = m_offsetTarget.get();
        // The LFO keeps time: locked to the song (where it will be when the
        // next block starts), or by the updates this block would have had.
        if (sync && info) {
            m_phase = modSongPhase(*info, m_twiceCycles.get(), m_syncOffset.get(), frames);
        } else {
            const int steps = modStepsIn(m_countdown, frames, m_interval);
            m_phase = std::fmod(m_phase + 1.0 + double(steps) * m_increment.get(), 2.0) - 1.0;
        }
        return;
    }

    double increment = m_increment.get();
    if (sync && info) {
        const double song = modNearestPhase(modSongPhase(*info, m_twiceCycles.get(), m_syncOffset.get()), m_phase);
        increment += (song - m_phase) * kPhaserSyncPull * m_interval / double(sampleRate);
    }
    const int poles = m_poles.get();
    m_wet.begin(smoothingStep);
    m_dry.begin(smoothingStep);
    m_feedback.begin(smoothingStep);
    if (poles <= FourPoles)
        m_crossfade.begin(smoothingStep);
    else
        m_crossfade.increment = 0.0f;

    float* const inL = in[0] + offset;
    float* const inR = in[1] + offset;
    float* const outL = out[0] + offset;
    float* const outR = out[1] + offset;
    switch (m_poles.get()) {
    case TwoPoles: render<TwoPoles>(inL, inR, outL, outR, frames, increment); break;
    case FourPoles: render<FourPoles>(inL, inR, outL, outR, frames, increment); break;
    case SixPoles: render<SixPoles>(inL, inR, outL, outR, frames, increment); break;
    default: render<EightPoles>(inL, inR, outL, outR, frames, increment); break;
    }

    if (poles == TwoPoles)
        clearStages(4);
    if (poles >= SixPoles) {
        clearStages(2 * (poles + 1));
        m_crossfade.snap();
    }
}

void Phaser::update(double increment)
{
    // The sync pull runs the LFO backwards while it is ahead of the song:
    // the phase wraps both ways, as the sweep shape holds only for -1 ... 1,
    // and the offset glides at the LFO's speed, whichever way it runs (at a
    // negative pace it fled its target without bound).
    m_phase += increment;
    if (m_phase > 1.0)
        m_phase -= 2.0;
    else if (m_phase < -1.0)
        m_phase += 2.0;
    const float base = m_sweepBase.get();
    const float depth = m_sweepDepth.get();
    const float step = 1.0f / float(m_interval);
    const float left = phaserCoefficient(base + depth * sweepShape(m_phase));
    m_coefficientStep[0] = (left - m_coefficient[0]) * step;
    m_offset += (m_offsetTarget.get() - m_offset) * 4.0f * float(std::fabs(increment));
    double right = m_phase + double(m_offset);
    while (right > 1.0)
        right -= 2.0;
    const float rightTarget = phaserCoefficient(base + depth * sweepShape(right));
    m_coefficientStep[1] = (rightTarget - m_coefficient[1]) * step;
}

template <int poles>
void Phaser::render(const float* inL, const float* inR, float* outL, float* outR, int frames, double increment)
{
    const float lowCut = m_lowCut.get();
    float crossfade = m_crossfade.current, wet = m_wet.current, dry = m_dry.current;
    float feedback = m_feedback.current;
    const float dCrossfade = m_crossfade.increment, dWet = m_wet.increment, dDry = m_dry.increment;
    const float dFeedback = m_feedback.increment;
    const float* ins[2] = {inL, inR};
    float* outs[2] = {outL, outR};
    // The states in locals: as members, which the output stores might alias,
    // they went through memory every sample, on the recursion's path.
    Stage stages[2][MaxStages];
    std::copy(&m_stages[0][0], &m_stages[0][0] + 2 * MaxStages, &stages[0][0]);
    float feedbackSignal[2] = {m_feedbackSignal[0], m_feedbackSignal[1]};
    float lowState[2] = {m_lowState[0], m_lowState[1]};
    for (int i = 0; i < frames;) {
        bool step;
        const int run = modRunToStep(m_countdown, m_interval, frames - i, step);
        if (step)
            update(increment);
        float coefficient[2] = {m_coefficient[0], m_coefficient[1]};
        const float coefficientStep[2] = {m_coefficientStep[0], m_coefficientStep[1]};
        for (const int end = i + run; i < end; ++i) {
            crossfade += dCrossfade;
            wet += dWet;
            dry += dDry;
            feedback += dFeedback;
            for (int c = 0; c < 2; ++c) {
                const float a = (coefficient[c] += coefficientStep[c]);
                Stage* st = stages[c];
                const float x = ins[c][i];
                const float guarded = x + k7DenormalGuard;
                const float back = feedback * feedbackSignal[c];
                float y, direct;
                if constexpr (poles == TwoPoles || poles == FourPoles) {
                    // Half the stages ahead of the loop, crossfaded in (two
                    // poles from the plain input, four from the guarded one).
                    constexpr int half = poles == TwoPoles ? 2 : 4;
                    float s = guarded;
                    for (int k = 0; k < half; ++k)
                        s = phaserStage(s, a, st[k].x, st[k].y);
                    const float from = poles == TwoPoles ? x : guarded;
                    const float v = from + crossfade * (s - from);
                    y = phaserLoopStages<half>(v + back, a, st + half);
                    direct = v;
                } else {
                    y = phaserLoopStages<2 * (poles + 1)>(guarded + back, a, st);
                    direct = x;
                }
                outs[c][i] = wet * y + dry * direct;
                feedbackSignal[c] = y - lowState[c];
                lowState[c] += lowCut * (y - lowState[c]);
            }
        }
        m_coefficient[0] = coefficient[0];
        m_coefficient[1] = coefficient[1];
    }
    std::copy(&stages[0][0], &stages[0][0] + 2 * MaxStages, &m_stages[0][0]);
    for (int c = 0; c < 2; ++c) {
        m_feedbackSignal[c] = feedbackSignal[c];
        m_lowState[c] = lowState[c];
    }
    m_crossfade.current = crossfade;
    m_wet.current = wet;
    m_dry.current = dry;
    m_feedback.current = feedback;
}
