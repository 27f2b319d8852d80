/*
 * Modulates the level of both channels with either a smoothed square wave or a sine-like curve.
 * apply() turns settings into increments and smoothing coefficients, and renderBlock() picks
 * renderSquare() or renderSine(), which share the phase and the two smoothed gains. The phase runs
 * from 0 to 1; with Sync on and stream info present it is taken afresh from the song position in
 * each block, otherwise it runs on. Sync and Mode both apply Rate again, because the increment or
 * the edge speeds depend on them.
 */
#include "modulation/VintageTremolo.h"

#include "modulation/ModulationCommon.h"
#include "modulation/ModulationParameterTypes.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr ParameterDescriptor kVintageTremoloParameters[] = {
    {0, "Depth", 0, 0.75f, "Depth", &modPercentType, nullptr, 0},
    {1, "Sync", 0, 0.0f, "Sync", &modOnOffType, nullptr, 0},
    {2, "Rate", 0, 0.78f, "Rate", &modTremoloRateType, nullptr, 0},
    {3, "Shape", 0, 1.0f, "Shape", &modTremoloShapeType, nullptr, 0},
    {4, "SyncPhase", 0, 0.5f, "Sync Phase", &modDegreeType, nullptr, 0},
    {5, "Mode", 0, 0.0f, "Mode", &modTremoloModeType, nullptr, 0},
};
static_assert(sizeof(kVintageTremoloParameters) / sizeof(kVintageTremoloParameters[0])
                  == VintageTremolo::ParameterCount,
              "one row per parameter");
constexpr ParameterDescriptor kVintageTremoloSyncedRate = {2, "Rate", 0, 0.78f, "Rate", &modNoteValueType,
                                                           nullptr, 0};

// Sine depth: 1.3 x Depth, so that Depth 1 reaches silence at the trough
// (the wave l - l^3 + 0.3849 peaks at 0.7698).
constexpr float kTremoloSineDepth = 1.3f;
// The peak height of l - l^3, reached at l = 0.577; adding it lifts the wave's lowest point to 0.
constexpr float kTremoloSineLift = 0.3849f;
// The sine's gain follows the wave through a one-pole smoother.
constexpr float kTremoloSineSmoothing = 0.003f;
// The square wave's smallest gain: never quite 0.
constexpr float kTremoloFloor = 1e-8f;

} // namespace

VintageTremolo::VintageTremolo(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    initParameters(kVintageTremoloParameters, ParameterCount, ParameterCount);
    VintageTremolo::prepare(streamInfo);
}

VintageTremolo::~VintageTremolo() = default;

bool VintageTremolo::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    m_gain[0] = m_gain[1] = 1.0f;
    // The first frame's increment takes the phase past 1, so it wraps to the start of a cycle.
    m_phase = 1.0;
    m_sineDepth = kTremoloSineDepth * getParameter(Depth);
    return true;
}

void VintageTremolo::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    apply(index);
    // Rate keeps its value, but its descriptor changes to note values with Sync, so observers are
    // told about it.
    if (index == Sync)
        notify(qvObserver::ParameterChanged, Rate, getParameter(Rate));
}

void VintageTremolo::applyIncrement()
{
    const float x = getParameter(Rate);
    const double cycles = modCyclesPerBeat(modStep(modNoteValueType, x));
    m_cyclesPerBeat = cycles;
    const qvStreamInfo* info = streamInfo();
    // Cycles per beat times beats per sample gives cycles per sample; without stream info a synced
    // LFO stands still.
    if (m_sync.get())
        m_increment = info ? cycles * info->beatsPerSample() : 0.0;
    else
        m_increment = double(modTremoloRateType.toValue(x)) / double(sampleRate);
}

void VintageTremolo::apply(int index)
{
    const float x = getParameter(index);
    switch (index) {
    case Sync:
        m_sync = modStep(modOnOffType, x) != 0;
        apply(Rate);
        break;
    case Rate:
        applyIncrement();
        if (m_panOffset.get() > 0.0f) {
            // Auto-pan: the faster the rate, the quicker the edges and the
            // longer each side stays up.
            m_attack = 1.0f - std::exp(-std::exp(1.6f * x + 3.6f) * sampleRateReciprocal);
            m_duty = 0.15f * x * x + 0.57f;
            m_release = 1.0f - std::exp(-std::exp(2.0f * x + 2.8f) * sampleRateReciprocal);
        } else {
            m_attack = 1.0f - std::exp(-60.3f * sampleRateReciprocal);
            m_duty = 0.58f;
            m_release = 1.0f - std::exp(-16.4f * sampleRateReciprocal);
        }
        break;
    case Shape: m_square = modStep(modTremoloShapeType, x) != 0; break;
    // The middle setting gives 1, a whole cycle and thus no shift; 0 and 1 both give 0.5, half a
    // cycle.
    case SyncPhase: m_syncOffset = x < 0.5f ? 0.5 - double(x) : 1.5 - double(x); break;
    case Mode:
        m_panOffset = modStep(modTremoloModeType, x) != 0 ? 0.5f : 0.0f;
        apply(Rate);
        break;
    default: break;
    }
}

const ParameterDescriptor* VintageTremolo::getParameterDescriptor(int index) const
{
    if (index == Rate && m_descriptors && getParameter(Sync) >= 0.5f)
        return &kVintageTremoloSyncedRate;
    return qvDSP::getParameterDescriptor(index);
}

void VintageTremolo::streamInfoChanged(int, double)
{
    // A tempo change affects only the increment; the edge speeds follow the Rate setting and the
    // sample rate.
    applyIncrement();
}

// The caller must have checked that streamInfo() is not null. fmod keeps the sign of its input, so
// a position before the beat origin gives a negative phase, moved up by a cycle: -0.25 becomes
// 0.75.
double VintageTremolo::songPhase() const
{
    const qvStreamInfo* info = streamInfo();
    double p = std::fmod((info->position() - info->beatOrigin()) * m_cyclesPerBeat.get() + m_syncOffset.get(), 1.0);
    return p < 0.0 ? p + 1.0 : p;
}

void VintageTremolo::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    const bool sync = m_sync.get() && streamInfo();
    if (sync)
        m_phase = songPhase();
    if (k7BeginEffectBlock(*this, f, frames) == K7EffectBlock::Silent) {
        // A free-running phase still moves on through silence; a synced one is read from the song
        // again in the next block.
        if (!sync)
            m_phase = std::fmod(m_phase + double(frames) * m_increment.get(), 1.0);
        m_gain[0] = m_gain[1] = 1.0f;
        m_sineDepth = kTremoloSineDepth * getParameter(Depth);
        return;
    }
    if (m_square.get())
        renderSquare(in[0] + offset, in[1] + offset, out[0] + offset, out[1] + offset, frames);
    else
        renderSine(in[0] + offset, in[1] + offset, out[0] + offset, out[1] + offset, frames);
}

void VintageTremolo::renderSquare(const float* inL, const float* inR, float* outL, float* outR, int frames)
{
    const float depth = getParameter(Depth);
    // The gain is squared at the output, so Depth 0.75 gives a trough of 0.4375 here and a level
    // of about 0.19 there.
    const float trough = std::max(1.0f - depth * depth, kTremoloFloor);
    const double increment = m_increment.get();
    const double pan = double(m_panOffset.get());
    const float attack = m_attack.get(), release = m_release.get(), duty = m_duty.get();
    float gL = m_gain[0], gR = m_gain[1];
    double phase = m_phase;
    for (int i = 0; i < frames; ++i) {
        phase += increment;
        if (phase > 1.0)
            phase -= 1.0;
        double right = phase + pan;
        if (right > 1.0)
            right -= 1.0;
        // Up to the duty point the gain rises toward 1 at the attack speed, after it the gain
        // falls toward the trough at the release speed.
        gL += phase < double(duty) ? attack * (1.0f - gL) : release * (trough - gL);
        gR += right < double(duty) ? attack * (1.0f - gR) : release * (trough - gR);
        outL[i] = gL * gL * inL[i];
        outR[i] = gR * gR * inR[i];
    }
    m_gain[0] = gL;
    m_gain[1] = gR;
    m_phase = phase;
}

void VintageTremolo::renderSine(const float* inL, const float* inR, float* outL, float* outR, int frames)
{
    const float target = kTremoloSineDepth * getParameter(Depth);
    float step = (target - m_sineDepth) * smoothingStep;
    if (std::fabs(step) < K7Ramp::SnapBelow) {
        m_sineDepth = target;
        step = 0.0f;
    }
    float depth = m_sineDepth;
    const double increment = m_increment.get();
    const double pan = double(m_panOffset.get());
    float gL = m_gain[0], gR = m_gain[1];
    double phase = m_phase;
    for (int i = 0; i < frames; ++i) {
        depth += step;
        phase += increment;
        if (phase > 1.0)
            phase -= 1.0;
        double right = phase + pan;
        if (right > 1.0)
            right -= 1.0;
        // Maps the phase to -1 ... 1. The cubic has the same value and slope at both ends, so the
        // wave runs smoothly through the wrap. It is lowest at phase 0.21, where the gain heads
        // for 1, and highest at 0.79, where Depth 0.75 heads for about 0.25.
        const float l = float(2.0 * phase - 1.0);
        const float r = float(2.0 * right - 1.0);
        gL += (1.0f - depth * (l - l * l * l + kTremoloSineLift) - gL) * kTremoloSineSmoothing;
        gR += (1.0f - depth * (r - r * r * r + kTremoloSineLift) - gR) * kTremoloSineSmoothing;
        outL[i] = gL * inL[i];
        outR[i] = gR * inR[i];
    }
    m_sineDepth = depth;
    m_gain[0] = gL;
    m_gain[1] = gR;
    m_phase = phase;
}
