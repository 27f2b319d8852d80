/*
 * Thickens a stereo input by mixing it to mono into one delay line and adding three moving reads
 * of that line back to the dry signal. Parameter changes only set targets: dry, wet and width ramp
 * per block in renderBlock, while depth, delay and shimmer glide inside update. The render loop
 * calls update once per UpdateInterval samples to re-aim the heads, then reads them, mixes the
 * outputs and writes the line, feedback included. The write index runs downward, so older samples
 * lie at higher indices.
 */
#include "modulation/Ensemble.h"

#include "modulation/ModulationParameterTypes.h"

#include <cmath>

namespace {

constexpr ParameterDescriptor kEnsembleParameters[] = {
    {0, "Rate", 0, 0.5f, "Rate", &modLfoRateType, nullptr, 0},
    {1, "Depth", 0, 0.5f, "Depth", &modChorusTimeType, nullptr, 0},
    {2, "Delay", 0, 0.0f, "Delay", &modChorusTimeType, nullptr, 0},
    {3, "Shimmer", 0, 0.5f, "Shimmer", &modPercentType, nullptr, 0},
    {4, "Width", 0, 1.0f, "Width", &modPercentType, nullptr, 0},
    {5, "Mix", 0, 0.75f, "Mix", &modPercentType, nullptr, 0},
};
static_assert(sizeof(kEnsembleParameters) / sizeof(kEnsembleParameters[0]) == Ensemble::ParameterCount,
              "one row per parameter");

// The longest head delay is 1.1 x 24 ms plus 0.9 x 24 ms of depth.
constexpr float kEnsembleLineSeconds = 0.05f;
constexpr int kEnsembleHeadStart = 100;
// The three heads: phase offset, delay factor, shimmer harmonic and the
// depth's centre. Different shimmer speeds keep the heads from moving as one.
struct EnsembleHead
{
    // On the scale of the LFO phase, where 2 is a full cycle: 0.64 is about 115 degrees.
    double phaseOffset;
    float delayFactor;
    // Whole numbers bring the shimmer sine to zero at both ends of the phase, so the wrap from 1
    // to -1 makes no jump.
    float shimmerCycles;
    // Exceeds the 0.25 by which the LFO curve dips below zero, so depth never pulls a head under
    // its base delay.
    float centre;
};
constexpr EnsembleHead kEnsembleHeads[3] = {
    {0.0, 1.0f, 5.0f, 0.45f},
    {0.64, 0.9f, 6.0f, 0.4f},
    {1.27, 1.1f, 7.0f, 0.35f},
};
// The three heads come back into the line at a fifth of their sum.
constexpr float kEnsembleFeedback = 0.2f;

} // namespace

Ensemble::Ensemble(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    initParameters(kEnsembleParameters, ParameterCount, ParameterCount);
    Ensemble::prepare(streamInfo);
}

Ensemble::~Ensemble() = default;

bool Ensemble::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    m_line.resize(int(kEnsembleLineSeconds * sampleRate), 1);
    m_write = 0;
    for (ModDelayHead& h : m_heads)
        h = ModDelayHead{kEnsembleHeadStart, 0.0f, 0.0f};
    m_phase = 0.0;
    // The first rendered sample then runs update, which aims the heads before their first read.
    m_countdown = 1;
    // Targets must be computed before the lines below copy them into the live values.
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    for (Smoothed* s : {&m_depth, &m_delay, &m_shimmer})
        s->value = s->target.get();
    m_width.snap();
    m_dry.snap();
    m_wet.current = 0.0f; // fades in
    m_rampFlag.raise();
    return true;
}

void Ensemble::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    apply(index);
}

void Ensemble::apply(int index)
{
    const float x = getParameter(index);
    const float samplesPerMs = 0.001f * sampleRate;
    switch (index) {
    case Rate:
        // update reads this step directly, so Rate needs no ramp and leaves the flag alone.
        m_increment = 2.0 * double(modLfoRateType.toValue(x)) * UpdateInterval / double(sampleRate);
        return;
    case Depth: m_depth.target = modChorusTimeType.toValue(x) * samplesPerMs; break;
    // A thousandth of a sample keeps the shortest delay off the writer.
    case Delay: m_delay.target = modChorusTimeType.toValue(x) * samplesPerMs + 0.001f; break;
    case Shimmer: m_shimmer.target = 0.1f * x; break;
    case Width: m_width.target = 1.5f * x; break;
    case Mix:
        m_dry.target = 1.0f - x * x;
        // The wet gain scales what enters the line, not what leaves it. Mix 0.75 gives dry 0.4375
        // and wet about 0.141.
        m_wet.target = 0.3f * x - 0.15f * x * x;
        break;
    default: return;
    }
    m_rampFlag.raise();
}

void Ensemble::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    if (!m_line.data)
        return;
    if ((f & qelPlugin::InputSilent) && tailCountdown <= 0) {
        f |= qelPlugin::OutputSilent;
        if (!m_rampFlag.pending())
            return;
        f &= ~unsigned(qelPlugin::OutputSilent);
    } else {
        k7BeginEffectBlock(*this, f, frames);
    }
    if (m_rampFlag.take()) {
        bool moving = m_width.begin(smoothingStep);
        moving |= m_dry.begin(smoothingStep);
        moving |= m_wet.begin(smoothingStep);
        if (moving)
            m_rampFlag.raise();
    } else {
        // Clears the last ramp's steps, which render would otherwise keep adding.
        m_width.increment = m_dry.increment = m_wet.increment = 0.0f;
    }
    render(in[0] + offset, in[1] + offset, out[0] + offset, out[1] + offset, frames);
}

void Ensemble::update()
{
    const float k = 10.0f * smoothingStep;
    for (Smoothed* s : {&m_depth, &m_delay, &m_shimmer})
        s->value += k * (s->target.get() - s->value);
    m_phase += m_increment.get();
    if (m_phase > 1.0)
        m_phase -= 2.0;
    const float depth = m_depth.value, delay = m_delay.value, shimmer = m_shimmer.value;
    for (int h = 0; h < 3; ++h) {
        const EnsembleHead& e = kEnsembleHeads[h];
        // Offsets stay below 2, so one subtraction suffices: 0.5 + 0.64 = 1.14 wraps to -0.86.
        double pd = m_phase + e.phaseOffset;
        if (pd > 1.0)
            pd -= 2.0;
        const float p = float(pd);
        const float wobble = shimmer * (std::sin(e.shimmerCycles * float(M_PI) * p) + 1.0f);
        // The curve p(1 - |p|) spans -0.25 to 0.25 and the wobble adds at most 0.2. At full
        // settings the third head reaches 1.1 x 24 + 0.8 x 24 = 45.6 ms, inside the 50 ms line.
        const float target = e.delayFactor * delay + depth * (p * (1.0f - std::fabs(p)) + wobble + e.centre);
        m_heads[h].aim(target, m_write, m_line.size, 0, float(UpdateInterval));
    }
}

void Ensemble::render(const float* inL, const float* inR, float* outL, float* outR, int frames)
{
    float* line = m_line.data;
    const int last = m_line.size - 1;
    float width = m_width.current, dry = m_dry.current, wet = m_wet.current;
    const float dWidth = m_width.increment, dDry = m_dry.increment, dWet = m_wet.increment;
    for (int i = 0; i < frames; ++i) {
        if (--m_countdown <= 0) {
            m_countdown = UpdateInterval;
            update();
        }
        width += dWidth;
        dry += dDry;
        wet += dWet;
        float taps[3];
        for (int h = 0; h < 3; ++h) {
            taps[h] = m_heads[h].read(line);
            m_heads[h].advance(last);
        }
        const float sum = taps[0] + taps[1] + taps[2];
        // Added left and subtracted right, so it cancels in a mono sum; width 0 gives both sides
        // the same wet signal.
        const float spread = (taps[0] - taps[1]) * width;
        const float l = inL[i];
        const float r = inR[i];
        outL[i] = sum + spread + l * dry;
        outR[i] = sum - spread + r * dry;
        if (--m_write < 0) {
            m_write = last;
            // Repeats the sample just written at index 0 past the end, so the line reads on across
            // its wrap.
            line[last + 1] = line[0];
        }
        // Three equal taps return 0.6 of their level, so the echoes die away.
        line[m_write] = wet * (l + r) + k7DenormalGuard + kEnsembleFeedback * sum;
    }
    m_width.current = width;
    m_dry.current = dry;
    m_wet.current = wet;
}
