#include "modulation/Flanger.h"

#include "modulation/ModulationParameterTypes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr ParameterDescriptor kFlangerParameters[] = {
    {0, "Trigger", ParameterDescriptor::Button, 0.0f, "Trigger", &modOnOffType, nullptr, 0},
    {1, "Sync", 0, 0.0f, "Sync", &modOnOffType, nullptr, 0},
    {2, "Rate", 0, 0.5f, "Rate", &modLfoRateType, nullptr, 0},
    {3, "Depth", 0, 0.5f, "Depth", &modFlangerTimeType, nullptr, 0},
    {4, "PreDelay", 0, 0.25f, "Delay", &modFlangerTimeType, nullptr, 0},
    {5, "Feedback", 0, 0.5f, "Feedback", &modBiPercentType, nullptr, 0},
    {6, "Invert", 0, 0.0f, "Invert", &modOnOffType, nullptr, 0},
    {7, "LowCut", 0, 0.0f, "Low Cut", &modLowCutType, nullptr, 0},
    {8, "LfoWave", 0, 0.0f, "LFO Wave", &modPercentType, "Adjust from triangle to sine wave modulation", 0},
    {9, "LfoPhase", 0, 0.5f, "Offset", &modDegreeType, nullptr, 0},
    {10, "Mix", 0, 0.5f, "Mix", &modPercentType, nullptr, 0},
};
static_assert(sizeof(kFlangerParameters) / sizeof(kFlangerParameters[0]) == Flanger::ParameterCount,
              "one row per parameter");
// Rate's row while Sync is on.
constexpr ParameterDescriptor kFlangerSyncedRate = {2, "Rate", 0, 0.5f, "Rate", &modNoteValueType, nullptr, 0};

// 40 ms per channel: 12 ms of depth and 12 of pre-delay with room to spare.
constexpr float kFlangerLineSeconds = 0.04f;
// The two reads half a sample apart look four floats (two frames) ahead.
constexpr int kFlangerGuard = 4;
// Feedback -100 ... +100 % maps to -4.05 ... +4.05 before the saturation.
constexpr float kFlangerFeedbackRange = 8.1f;
// 'K7zz': a loop gain the saturation still keeps bounded.
constexpr float kFlangerSafeFeedback = 3.0f;
// The wet level falls with high feedback: 1 - 0.000122 fb^6.
constexpr float kFlangerWetCompensation = 0.000122f;
// Low Cut at its bottom: the feedback high-pass at 5 Hz.
constexpr float kFlangerLowCutOff = 0.01f;
constexpr float kFlangerLowCutOffHz = 5.0f;
// The wet signal's emphasis: y += 1.32 (x - y).
constexpr float kFlangerEmphasis = 1.32f;
// The sync follower corrects 4 / rate of the phase error per sample (about
// a quarter-second time constant).
constexpr double kFlangerSyncPull = 4.0;
// Tempo of a module without stream information.
constexpr double kFlangerDefaultBeatsPerSecond = 2.0;

// The LFO shape at |phase| J with morph I (0 ... 2): the triangle J, bent
// toward J^2 (I = 1) and on toward 2 J^2 - J^4 (I = 2).
inline float flangerShape(float j, float morph)
{
    const float j2 = j * j;
    if (morph < 1.0f)
        return j + morph * (j2 - j);
    return j2 + (morph - 1.0f) * (j2 - j2 * j2);
}

// u - u^3 / 12 with u limited to -2 ... 2: a soft limit at 4/3.
inline float flangerSaturate(float u)
{
    u = std::max(-2.0f, std::min(2.0f, u));
    return u - u * u * u * (1.0f / 12.0f);
}

} // namespace

Flanger::Flanger(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    initParameters(kFlangerParameters, ParameterCount, ParameterCount);
    Flanger::prepare(streamInfo);
}

Flanger::~Flanger() = default;

bool Flanger::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    m_line.resize(2 * int(kFlangerLineSeconds * sampleRate), kFlangerGuard);
    m_write = 2; // the first frame writes indices 1 and 0
    m_phase = 0.0;
    m_wetState[0] = m_wetState[1] = 0.0f;
    m_lowState[0] = m_lowState[1] = 0.0f;
    m_rampFlag.clear();
    m_triggerEnvelope = 0.0f;
    m_retriggered = false;
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    for (K7Ramp* r : {&m_dry, &m_wet, &m_feedback, &m_morph, &m_offset})
        r->snap();
    m_depth.snap();
    m_preDelay.snap();
    m_rampFlag.clear();
    return true;
}

void Flanger::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    apply(index);
    if (index == Sync)
        notify(qvObserver::ParameterChanged, Rate, getParameter(Rate));
}

double Flanger::beatsPerSample() const
{
    const qvStreamInfo* info = streamInfo();
    if (info && info->beatsPerSample() > 0.0)
        return info->beatsPerSample();
    return kFlangerDefaultBeatsPerSecond * double(sampleRateReciprocal);
}

void Flanger::apply(int index)
{
    const float x = getParameter(index);
    switch (index) {
    case Trigger:
        // Held, the mix is a half; released before a block has seen the
        // press (the envelope never rose), it is Mix again at once. A press
        // the blocks have seen glides back through the trigger envelope.
        m_triggerHeld = x >= 0.5f;
        updateMix(x >= 0.5f ? 0.5f : getParameter(Mix));
        break;
    case Sync:
        m_sync = modStep(modOnOffType, x) != 0;
        apply(Rate);
        break;
    case Rate: {
        const double twice = 2.0 * modCyclesPerBeat(modStep(modNoteValueType, x));
        m_twiceCycles = twice;
        m_increment = m_sync.get() ? twice * beatsPerSample()
                                   : 2.0 * double(modLfoRateType.toValue(x)) / double(sampleRate);
        return;
    }
    case Depth: m_depth.target = modFlangerTimeType.toValue(x) * 0.001f * sampleRate; break;
    case PreDelay: m_preDelay.target = modFlangerTimeType.toValue(x) * 0.001f * sampleRate; break;
    case Feedback:
        m_feedback.target = (x - 0.5f) * kFlangerFeedbackRange;
        updateMix(m_triggerHeld.get() ? 0.5f : getParameter(Mix));
        break;
    case Invert:
    case Mix: updateMix(m_triggerHeld.get() ? 0.5f : getParameter(Mix)); break;
    case LowCut: {
        const float hz = x < kFlangerLowCutOff ? kFlangerLowCutOffHz : modLowCutType.toValue(x);
        m_lowCut = k7ShapeParameter(hz * sampleRateReciprocal);
        break;
    }
    case LfoWave: m_morph.target = 2.0f * x; break;
    case LfoPhase: m_offset.target = 2.0f * x + 1.0f; break;
    default: return;
    }
    m_rampFlag.raise();
}

void Flanger::updateMix(float m)
{
    m_dry.target = 1.0f - m * m;
    float c = 2.0f * m - m * m;
    if (getParameter(Invert) > 0.5f)
        c = -c;
    const float fb = m_feedback.target.get();
    const float fb2 = fb * fb;
    m_wet.target = c * (1.0f - kFlangerWetCompensation * fb2 * fb2 * fb2);
    m_rampFlag.raise();
}

const ParameterDescriptor* Flanger::getParameterDescriptor(int index) const
{
    if (index == Rate && m_descriptors && getParameter(Sync) >= 0.5f)
        return &kFlangerSyncedRate;
    return qvDSP::getParameterDescriptor(index);
}

bool Flanger::setData(int id, const void* data, int length)
{
    if (uint32_t(id) != qvFourCC("K7zz"))
        return qvDSP::setData(id, data, length);
    const float fb = m_feedback.target.get();
    m_feedback.target = std::max(-kFlangerSafeFeedback, std::min(kFlangerSafeFeedback, fb));
    m_rampFlag.raise();
    return true;
}

void Flanger::streamInfoChanged(int, double)
{
    if (m_sync.get())
        apply(Rate);
}

void Flanger::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    if (!m_line.data)
        return;
    const bool inputSilent = (f & qelPlugin::InputSilent) != 0;
    const bool sync = m_sync.get();
    const qvStreamInfo* info = streamInfo();
    if (inputSilent && tailCountdown <= 0) {
        f |= qelPlugin::OutputSilent;
        if (!m_rampFlag.pending()) {
            // The LFO keeps time through silence: synced, it ends the block
            // where the song will be when the next block starts.
            if (sync && !m_retriggered && info) {
                m_phase = modSongPhase(*info, m_twiceCycles.get(), 1.0, frames);
            } else {
                m_phase += double(frames) * m_increment.get();
                while (m_phase > 1.0)
                    m_phase -= 2.0;
            }
            return;
        }
        f &= ~unsigned(qelPlugin::OutputSilent);
    } else {
        k7BeginEffectBlock(*this, f, frames);
    }

    const bool held = m_triggerHeld.get();
    if (!held && m_triggerEnvelope > 0.0f) {
        // Released: the mix glides back from a half to Mix over two beats.
        m_triggerEnvelope = std::max(0.0f, m_triggerEnvelope - float(0.5 * beatsPerSample() * frames));
        const float mix = getParameter(Mix);
        updateMix(mix + m_triggerEnvelope * m_triggerEnvelope * (0.5f - mix));
    } else if (held && m_triggerEnvelope < 1.0f) {
        m_triggerEnvelope = 1.0f;
        m_retriggered = true;
        updateMix(0.5f);
        m_phase = 0.0;
    }

    double increment = m_increment.get();
    if (sync && !m_retriggered && !held && info) {
        const double song = modNearestPhase(modSongPhase(*info, m_twiceCycles.get(), 1.0), m_phase);
        increment += (song - m_phase) * kFlangerSyncPull / double(sampleRate);
    }

    if (m_rampFlag.take()) {
        bool moving = m_feedback.begin(smoothingStep);
        moving |= m_offset.begin(smoothingStep);
        moving |= m_morph.begin(smoothingStep);
        moving |= m_wet.begin(smoothingStep);
        moving |= m_dry.begin(smoothingStep);
        moving |= m_depth.begin(smoothingStep, 1.0f);
        moving |= m_preDelay.begin(smoothingStep, 1.0f);
        if (moving)
            m_rampFlag.raise();
    } else {
        for (K7Ramp* r : {&m_dry, &m_wet, &m_feedback, &m_morph, &m_offset})
            r->increment = 0.0f;
        m_depth.increment = m_preDelay.increment = 0.0f;
    }

    float* outs[2] = {out[0] + offset, out[1] + offset};
    render(in[0] + offset, in[1] + offset, outs[0], outs[1], frames, increment);

    if (inputSilent && !isSilent(outs, frames, 0, 2))
        tailCountdown = tailLength;
}

void Flanger::render(const float* inL, const float* inR, float* outL, float* outR, int frames,
                     double increment)
{
    float* line = m_line.data;
    const int size = m_line.size;
    const float k = m_lowCut.get();
    float dry = m_dry.current, wet = m_wet.current, feedback = m_feedback.current;
    float morph = m_morph.current;
    // In double, as the phase it is added to: converting it each frame
    // writes half a register and so waits for that register's last writer
    // (in the x86-64-v3 build the end of the frame before, which tied the
    // frames together and made the loop 1.5 times slower than plain).
    double phaseOffset = m_offset.current;
    const double dOffset = m_offset.increment;
    float depth = m_depth.current, preDelay = m_preDelay.current;
    const float dDry = m_dry.increment, dWet = m_wet.increment, dFeedback = m_feedback.increment;
    const float dMorph = m_morph.increment;
    const float dDepth = m_depth.increment, dPreDelay = m_preDelay.increment;
    float wetL = m_wetState[0], wetR = m_wetState[1];
    float lowL = m_lowState[0], lowR = m_lowState[1];
    double phase = m_phase;
    int write = m_write;

    // One channel's read at `delay` frames behind the write index: two
    // linear reads half a frame apart, averaged. `channel` is 0 or 1.
    auto read = [&](float delay, int channel) {
        const int n = int(delay);
        float fr = delay - float(n);
        int i = write + 2 * n + channel;
        if (i >= size)
            i -= size;
        const float a = line[i] + fr * (line[i + 2] - line[i]);
        // Half a frame further, by selects: the step past the next frame
        // comes in half the cases, unpredictably.
        fr += 0.5f;
        const bool past = fr > 1.0f;
        fr = past ? fr - 1.0f : fr;
        i += past ? 2 : 0;
        const float b = line[i] + fr * (line[i + 2] - line[i]);
        return 0.5f * (a + b);
    };

    const bool ramping = dDry != 0.0f || dWet != 0.0f || dFeedback != 0.0f || dMorph != 0.0f
                         || dOffset != 0.0f || dDepth != 0.0f || dPreDelay != 0.0f;
    for (int i = 0; i < frames; ++i) {
        if (ramping) {
            dry += dDry;
            wet += dWet;
            feedback += dFeedback;
            morph += dMorph;
            phaseOffset += dOffset;
            depth += dDepth;
            preDelay += dPreDelay;
        }

        const float l = inL[i];
        const float r = inR[i];
        const float sendL = l + 0.25f * flangerSaturate(feedback * wetL);
        const float sendR = r + 0.25f * flangerSaturate(feedback * wetR);
        lowL += k * (sendL + k7DenormalGuard - lowL);
        lowR += k * (sendR + k7DenormalGuard - lowR);
        if (--write < 0) {
            write = size - 1;
            std::memcpy(line + size, line, sizeof(float) * kFlangerGuard);
        }
        line[write] = sendR - lowR;
        --write;
        line[write] = sendL - lowL;

        phase += increment;
        if (phase > 1.0)
            phase -= 2.0;
        double right = phase + phaseOffset;
        while (right > 1.0)
            right -= 2.0;
        const float shapeL = flangerShape(float(std::fabs(phase)), morph);
        const float shapeR = flangerShape(float(std::fabs(right)), morph);

        wetL += (read(shapeL * depth + preDelay, 0) - wetL) * kFlangerEmphasis;
        wetR += (read(shapeR * depth + preDelay, 1) - wetR) * kFlangerEmphasis;
        outL[i] = l * dry + wetL * wet;
        outR[i] = r * dry + wetR * wet;
    }
    m_dry.current = dry;
    m_wet.current = wet;
    m_feedback.current = feedback;
    m_morph.current = morph;
    m_offset.current = float(phaseOffset);
    m_depth.current = depth;
    m_preDelay.current = preDelay;
    m_wetState[0] = wetL;
    m_wetState[1] = wetR;
    m_lowState[0] = lowL;
    m_lowState[1] = lowR;
    m_phase = phase;
    m_write = write;
}
