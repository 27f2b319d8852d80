#include "modulation/Chorus.h"

#include "modulation/ModulationParameterTypes.h"

#include <cstring>

namespace {

constexpr ParameterDescriptor kChorusParameters[] = {
    {0, "Rate", 0, 0.5f, "Rate", &modLfoRateType, nullptr, 0},
    {1, "Depth", 0, 0.25f, "Depth", &modChorusTimeType, nullptr, 0},
    {2, "PreDelay", 0, 0.5f, "Delay", &modChorusTimeType, nullptr, 0},
    {3, "Feedback", 0, 0.0f, "Feedback", &modPercentType, nullptr, 0},
    {4, "LfoWave", 0, 1.0f, "LFO Wave", &modTriSineType, nullptr, 0},
    {5, "LfoPhase", 0, 0.75f, "Offset", &modDegreeType, nullptr, 0},
    {6, "Mix", 0, 0.5f, "Mix", &modPercentType, nullptr, 0},
};
static_assert(sizeof(kChorusParameters) / sizeof(kChorusParameters[0]) == Chorus::ParameterCount,
              "one row per parameter");

// Line length in seconds: the longest delay (24 + 24 ms) and a little room.
constexpr float kChorusLineSeconds = 0.05f;
// The two reads of a tap and the line's wrap need three samples past the end.
constexpr int kChorusGuard = 3;
// Feedback at 100 %: the two taps' sum comes back at just under a half.
constexpr float kChorusFullFeedback = 0.245f;
// Below this Mix the feedback is off, so that a dry chorus cannot ring.
constexpr float kChorusFeedbackMix = 0.01f;
// Emphasis on each tap: y += 1.46 (tap - y), a slight high lift.
constexpr float kChorusEmphasis = 1.46f;

} // namespace

Chorus::Chorus(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    initParameters(kChorusParameters, ParameterCount, ParameterCount);
    Chorus::prepare(streamInfo);
}

Chorus::~Chorus() = default;

bool Chorus::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    m_line.resize(int(kChorusLineSeconds * sampleRate), kChorusGuard);
    m_write = 0;
    m_phase = 0.0;
    m_dry.snap();
    m_depth.snap();
    m_preDelay.snap();
    m_offset.snap();
    // The wet path and the feedback fade in.
    m_wet.current = 0.0f;
    m_feedback.current = 0.0f;
    m_emphasis[0] = m_emphasis[1] = 0.0f;
    m_rampFlag.raise();
    return true;
}

void Chorus::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    apply(index);
}

void Chorus::apply(int index)
{
    const float x = getParameter(index);
    const float samplesPerMs = 0.001f * sampleRate;
    switch (index) {
    case Rate: m_increment = 2.0 * double(modLfoRateType.toValue(x)) / double(sampleRate); break;
    case Depth: m_depth.target = modChorusTimeType.toValue(x) * samplesPerMs; break;
    case PreDelay: m_preDelay.target = modChorusTimeType.toValue(x) * samplesPerMs; break;
    case Feedback:
        m_feedback.target = getParameter(Mix) < kChorusFeedbackMix ? 0.0f : kChorusFullFeedback * x;
        break;
    case LfoWave: m_sine = modStep(modTriSineType, x) != 0; break;
    case LfoPhase: m_offset.target = 2.0f * x + 1.0f; break;
    case Mix:
        m_dry.target = 1.0f - x * x;
        m_wet.target = 0.5f * x - 0.25f * x * x;
        apply(Feedback);
        break;
    default: return;
    }
    m_rampFlag.raise();
}

const void* Chorus::getData(int id, int& length)
{
    if (uint32_t(id) != qvFourCC("lfo ")) {
        length = 0;
        return nullptr;
    }
    m_light = m_tapPhase.get() > 1.0f ? 1.0f : 0.0f;
    length = int(sizeof(m_light));
    return &m_light;
}

void Chorus::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    if (!m_line.data)
        return;
    const bool inputSilent = (f & qelPlugin::InputSilent) != 0;
    if (inputSilent && tailCountdown <= 0) {
        // Silence with the tail spent: stop, unless a ramp still moves.
        f |= qelPlugin::OutputSilent;
        if (!m_rampFlag.pending())
            return;
        f &= ~unsigned(qelPlugin::OutputSilent);
    } else {
        k7BeginEffectBlock(*this, f, frames);
    }

    if (m_rampFlag.take()) {
        bool moving = m_dry.begin(smoothingStep);
        moving |= m_wet.begin(smoothingStep);
        moving |= m_feedback.begin(smoothingStep);
        moving |= m_offset.begin(smoothingStep);
        // Delay times glide at a half and a quarter of the usual pace.
        moving |= m_depth.begin(smoothingStep, 0.5f);
        moving |= m_preDelay.begin(smoothingStep, 0.25f);
        if (moving)
            m_rampFlag.raise();
    } else {
        // No ramp this block: every value holds.
        m_dry.increment = m_wet.increment = m_feedback.increment = m_offset.increment = 0.0f;
        m_depth.increment = m_preDelay.increment = 0.0f;
    }

    float* outs[2] = {out[0] + offset, out[1] + offset};
    render(in[0] + offset, in[1] + offset, outs[0], outs[1], frames);

    if (inputSilent && !isSilent(outs, frames, 0, 2))
        tailCountdown = tailLength;
}

namespace {

// Triangle 0 ... 1 over the phase 0 ... 2, or its smoothed (sine-like) form.
inline float chorusShape(double p, bool sine)
{
    float t = float(p <= 1.0 ? p : 2.0 - p);
    if (sine)
        t = (3.0f - 2.0f * t) * t * t;
    return t;
}

// One tap at `delay` samples behind the write index: two linear reads half
// a sample apart, summed.
inline float chorusTap(const float* line, int size, int write, float delay)
{
    const int n = int(delay);
    float f = delay - float(n);
    int i = write + n;
    if (i >= size)
        i -= size;
    const float a = line[i] + f * (line[i + 1] - line[i]);
    // Half a sample further: past the next sample in half the cases, which
    // no branch predictor guesses; selects instead of a jump.
    f += 0.5f;
    const bool past = f > 1.0f;
    f = past ? f - 1.0f : f;
    i += past ? 1 : 0;
    const float b = line[i] + f * (line[i + 1] - line[i]);
    return a + b;
}

} // namespace

void Chorus::render(const float* inL, const float* inR, float* outL, float* outR, int frames)
{
    float* line = m_line.data;
    const int size = m_line.size;
    const double increment = m_increment.get();
    const bool sine = m_sine.get();
    float dry = m_dry.current, wet = m_wet.current, feedback = m_feedback.current;
    float tapOffset = m_offset.current, depth = m_depth.current, preDelay = m_preDelay.current;
    const float dDry = m_dry.increment, dWet = m_wet.increment, dFeedback = m_feedback.increment;
    const float dOffset = m_offset.increment, dDepth = m_depth.increment, dPreDelay = m_preDelay.increment;
    float yA = m_emphasis[0], yB = m_emphasis[1];
    double phase = m_phase;
    double phaseA = 0.0;
    int write = m_write;
    const bool ramping = dDry != 0.0f || dWet != 0.0f || dFeedback != 0.0f || dOffset != 0.0f
                         || dDepth != 0.0f || dPreDelay != 0.0f;
    for (int i = 0; i < frames; ++i) {
        if (ramping) {
            dry += dDry;
            wet += dWet;
            feedback += dFeedback;
            tapOffset += dOffset;
            depth += dDepth;
            preDelay += dPreDelay;
        }

        phase += increment;
        phaseA = phase + double(tapOffset);
        while (phase > 2.0)
            phase -= 2.0;
        while (phaseA > 2.0)
            phaseA -= 2.0;
        double phaseB = phaseA + double(tapOffset);
        while (phaseB > 2.0)
            phaseB -= 2.0;

        const float tapA = chorusTap(line, size, write, chorusShape(phaseA, sine) * depth + preDelay);
        const float tapB = chorusTap(line, size, write, chorusShape(phaseB, sine) * depth + preDelay);
        yA += kChorusEmphasis * (tapA - yA);
        yB += kChorusEmphasis * (tapB - yB);

        if (--write < 0) {
            write = size - 1;
            std::memcpy(line + size, line, sizeof(float) * kChorusGuard);
        }
        const float l = inL[i];
        const float r = inR[i];
        outL[i] = l * dry + yA;
        outR[i] = r * dry + yB;
        line[write] = (tapA + tapB) * feedback + (l + r) * wet + k7DenormalGuard;
    }
    m_dry.current = dry;
    m_wet.current = wet;
    m_feedback.current = feedback;
    m_offset.current = tapOffset;
    m_depth.current = depth;
    m_preDelay.current = preDelay;
    m_emphasis[0] = yA;
    m_emphasis[1] = yB;
    m_phase = phase;
    m_write = write;
    m_tapPhase = float(phaseA);
}
