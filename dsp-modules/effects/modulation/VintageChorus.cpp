/*
 * Mixes the input with a copy of itself read from a short delay line whose length an LFO sweeps,
 * and feeds part of that copy back. setParameter and prepare go through apply, which sets ramp
 * targets and the LFO increment; renderBlock starts the ramps or skips the work in silence, and
 * render runs the LFO, reads the line, mixes, and low-passes what it writes back. prepare has to
 * run before rendering, as it sizes the line and derives the rate-dependent values. The LFO phase
 * is published at the end of a block for getData.
 */
#include "modulation/VintageChorus.h"

#include "modulation/ModulationParameterTypes.h"

#include <cmath>
#include <cstring>

namespace {

constexpr ParameterDescriptor kVintageChorusParameters[] = {
    {0, "Rate", 0, 0.5f, "Rate", &modVintageChorusRateType, nullptr, 0},
    {1, "Depth", 0, 0.5f, "Depth", &modVintageChorusDepthType, nullptr, 0},
    {2, "Mix", 0, 0.5f, "Mix/Width", &modPercentType, nullptr, 0},
    {3, "Feedback", 0, 0.0f, "Feedback", &modPercentType, nullptr, 0},
};
static_assert(sizeof(kVintageChorusParameters) / sizeof(kVintageChorusParameters[0])
                  == VintageChorus::ParameterCount,
              "one row per parameter");

// 12 ms of line: the centre delay of 1.75 ms plus a sweep of up to 9.8 ms.
constexpr float kVintageChorusLineSeconds = 0.012f;
constexpr int kVintageChorusGuard = 3; // the cubic read looks three samples ahead
constexpr float kVintageChorusCentreSeconds = 0.00175f;
constexpr float kVintageChorusFixedTapSeconds = 0.005f;
// Depth d sweeps d^2 x 9.8 ms.
constexpr float kVintageChorusSweepSeconds = 0.0098f;
// The LFO is smoothed by a one-pole low-pass at about 32 Hz (200 / rate).
constexpr float kVintageChorusLfoSmoothing = 200.0f;
// Feedback at 100 %.
constexpr float kVintageChorusFullFeedback = 0.44f;

} // namespace

VintageChorus::VintageChorus(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    initParameters(kVintageChorusParameters, AutomatableCount, ParameterCount);
    VintageChorus::prepare(streamInfo);
}

VintageChorus::~VintageChorus() = default;

bool VintageChorus::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    // Mix is applied before Feedback and uses its target, but applying Feedback computes the mix
    // gains again, so the result does not depend on the order.
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    for (float& s : m_lowPass)
        s = 0.0f;
    // The low-pass tracks the rate so that it keeps its corner; above
    // 64 kHz the curve is refitted.
    m_k = sampleRate <= 64000.0f ? 19051.0f * sampleRateReciprocal + 0.24f
                                 : 33290.0f * sampleRateReciprocal + 0.029f;
    m_smoothing = kVintageChorusLfoSmoothing * sampleRateReciprocal;
    m_phase = 0.0;
    m_smoothed = 0.0f;
    // The longest read fits: 1.75 + 9.8 = 11.55 ms, or about 509 samples at 44.1 kHz plus three
    // for the interpolation, in a line of 529.
    m_line.resize(int(kVintageChorusLineSeconds * sampleRate), kVintageChorusGuard);
    m_write = 0;
    m_fixedTap = int(kVintageChorusFixedTapSeconds * sampleRate);
    m_centre = kVintageChorusCentreSeconds * sampleRate;
    m_rampFlag.clear();
    for (K7Ramp& g : m_gains)
        g.snap();
    m_feedback.snap();
    m_depth.snap();
    return true;
}

void VintageChorus::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    apply(index);
}

void VintageChorus::apply(int index)
{
    const float x = getParameter(index);
    switch (index) {
    // The phase runs 0 ... 2 per cycle, hence the factor 2. This returns without raising the ramp
    // flag: a new increment bends the phase but does not make it jump.
    case Rate: m_increment = 2.0 * double(modVintageChorusRateType.toValue(x)) / double(sampleRate); return;
    case Depth: m_depth.target = x * x * kVintageChorusSweepSeconds * sampleRate; break;
    // The wet gains shrink as feedback grows, so the mix is derived again after the new target is
    // set. At 0.5 the target is 0.75 x 0.44 = 0.33.
    case Feedback:
        m_feedback.target = (2.0f * x - x * x) * kVintageChorusFullFeedback;
        apply(Mix);
        break;
    case Mix: {
        // Up to the middle a mono mix of dry and chorus on both sides; above
        // it the right side loses its dry signal and the image widens.
        const float c = m_feedback.target.get();
        // The two branches meet at 0.5 without a step: both dry gains are 0.71, both wet gains
        // 0.2175 x (1 - c), and the fixed tap is 0. At 1 the left side has full dry signal and no
        // swept chorus, the right side chorus only.
        if (x < 0.5f) {
            m_gains[LeftDry].target = m_gains[RightDry].target = 1.0f - 0.58f * x;
            m_gains[LeftWet].target = m_gains[RightWet].target = x * (1.0f - c) * 0.435f;
            m_gains[FixedTap].target = 0.0f;
        } else {
            m_gains[LeftDry].target = 0.58f * x + 0.42f;
            m_gains[RightDry].target = 1.42f * (1.0f - x);
            m_gains[LeftWet].target = 1.42f * (1.0f - x) * (1.0f - c) * 0.3063f;
            m_gains[RightWet].target = (1.0f - c) * (0.215f * x + 0.11f);
            m_gains[FixedTap].target = c * (x - 0.5f);
        }
        break;
    }
    default: return;
    }
    m_rampFlag.raise();
}

// Answers the LFO light: 1 in the falling half of the cycle, 0 in the rising half, with the length
// in bytes. The pointer leads to a member that the next call overwrites.
const void* VintageChorus::getData(int id, int& length)
{
    if (uint32_t(id) != qvFourCC("lfo ")) {
        length = 0;
        return nullptr;
    }
    m_light = m_lfoPhaseSeen.get() > 1.0 ? 1.0f : 0.0f;
    length = int(sizeof(m_light));
    return &m_light;
}

void VintageChorus::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    if (!m_line.data)
        return;
    const bool inputSilent = (f & qelPlugin::InputSilent) != 0;
    if (inputSilent && tailCountdown <= 0) {
        f |= qelPlugin::OutputSilent;
        // Even in silence a pending parameter change is rendered, so the ramps reach their targets
        // before sound returns; the silent flag is withdrawn for that block. Otherwise only the
        // LFO phase moves on.
        if (!m_rampFlag.pending()) {
            m_phase = std::fmod(m_phase + double(frames) * m_increment.get(), 2.0);
            m_lfoPhaseSeen = m_phase;
            return;
        }
        f &= ~unsigned(qelPlugin::OutputSilent);
    } else {
        k7BeginEffectBlock(*this, f, frames);
    }
    if (m_rampFlag.take()) {
        bool moving = m_feedback.begin(smoothingStep);
        for (K7Ramp& g : m_gains)
            moving |= g.begin(smoothingStep);
        moving |= m_depth.begin(smoothingStep, 0.5f);
        if (moving)
            m_rampFlag.raise();
    } else {
        for (K7Ramp& g : m_gains)
            g.increment = 0.0f;
        m_feedback.increment = m_depth.increment = 0.0f;
    }
    float* outs[2] = {out[0] + offset, out[1] + offset};
    render(in[0] + offset, in[1] + offset, outs[0], outs[1], frames);
    // Feedback can outlast the tail length. As long as the output is still audible the countdown
    // starts afresh.
    if (inputSilent && !isSilent(outs, frames, 0, 2))
        tailCountdown = tailLength;
}

void VintageChorus::render(const float* inL, const float* inR, float* outL, float* outR, int frames)
{
    float* line = m_line.data;
    const int size = m_line.size;
    const double increment = m_increment.get();
    float g[GainCount], dg[GainCount];
    for (int k = 0; k < GainCount; ++k) {
        g[k] = m_gains[k].current;
        dg[k] = m_gains[k].increment;
    }
    float feedback = m_feedback.current, depth = m_depth.current;
    const float dFeedback = m_feedback.increment, dDepth = m_depth.increment;
    const float k = m_k;
    const float k1 = 1.0f - k;
    float s1 = m_lowPass[0], s2 = m_lowPass[1], s3 = m_lowPass[2], s4 = m_lowPass[3];
    float smoothed = m_smoothed;
    double phase = m_phase;
    int write = m_write;
    int fixedTap = write + m_fixedTap;
    if (fixedTap >= size)
        fixedTap -= size;
    // The increments are fixed for the block, so one test here spares resting ramps the additions.
    bool ramping = dFeedback != 0.0f || dDepth != 0.0f;
    for (float d : dg)
        ramping |= d != 0.0f;
    for (int i = 0; i < frames; ++i) {
        if (ramping) {
            for (int j = 0; j < GainCount; ++j)
                g[j] += dg[j];
            feedback += dFeedback;
            depth += dDepth;
        }

        phase += increment;
        if (phase > 2.0)
            phase -= 2.0;
        // Folds the phase into a triangle 0 ... 1 ... 0. The next line bows it slightly, 0.5
        // becoming 0.475, and leaves both ends in place.
        const float t = float(phase <= 1.0 ? phase : 2.0 - phase);
        smoothed += (t + 0.1f * (t * t - t) - smoothed) * m_smoothing;

        const float delay = m_centre + depth * smoothed;
        const int n = int(delay);
        const float fr = delay - float(n);
        // The line is written downwards, so adding the delay goes back in time. One subtraction is
        // enough because the delay stays shorter than the line.
        int at = write + n;
        if (at >= size)
            at -= size;
        const float y0 = line[at], y1 = line[at + 1], y2 = line[at + 2], y3 = line[at + 3];
        // Twice the Catmull-Rom interpolation between y1 and y2.
        float v = 2.0f * y1
                  + fr * (y2 - y0 + fr * ((2.0f * y0 - 5.0f * y1 + 4.0f * y2 - y3)
                                          + fr * (3.0f * (y1 - y2) + y3 - y0)));
        // Halves the doubled interpolation and lets the level rise with the delay, from 0.91 to 1.
        v *= 0.455f + 0.045f * smoothed;

        if (--write < 0) {
            // Repeats the first three samples behind the end, so the four-point read needs no wrap
            // of its own. At this moment they have just been written.
            std::memcpy(line + size, line, sizeof(float) * kVintageChorusGuard);
            write = size - 1;
        }
        if (--fixedTap < 0)
            fixedTap = size - 1;

        const float l = inL[i];
        const float r = inR[i];
        outL[i] = g[LeftDry] * l + g[LeftWet] * v + g[FixedTap] * line[fixedTap];
        outR[i] = g[RightDry] * r + g[RightWet] * v;

        // The low-pass: two one-poles, a zero at Nyquist, a two-pole. Each
        // state's own term is taken with 1 - k, which keeps the chain from
        // one sample to the next short.
        const float u = l + r + feedback * v + k7DenormalGuard;
        s1 = k1 * s1 + k * u;
        const float s2new = k1 * s2 + k * s1;
        const float z = s2new + s2;
        s2 = s2new;
        // s3 takes the previous s4, and s4 then the new s3. Swapping the two lines would change
        // the filter.
        s3 = k1 * s3 + k * (z - s4);
        s4 += k * s3;
        line[write] = s4;
    }
    for (int j = 0; j < GainCount; ++j)
        m_gains[j].current = g[j];
    m_feedback.current = feedback;
    m_depth.current = depth;
    m_lowPass[0] = s1;
    m_lowPass[1] = s2;
    m_lowPass[2] = s3;
    m_lowPass[3] = s4;
    m_smoothed = smoothed;
    m_phase = phase;
    m_lfoPhaseSeen = phase;
    m_write = write;
}
