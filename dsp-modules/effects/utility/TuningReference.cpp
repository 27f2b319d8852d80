/*
 * Adds a steady tone to the sound passing through, driven by two values from the control side: a
 * phase increment and a target amplitude. Every parameter change goes through apply, which
 * rewrites only those two; renderBlock reads each at most once per block and glides its own
 * amplitude towards the target, so switching the tone on or off fades it. A new sample rate needs
 * prepare again, because the increment contains the rate.
 */
#include "utility/TuningReference.h"

#include "K7Dsp/k7Semitone.h"
#include "common/EffectContract.h"
#include "utility/UtilityParameterTypes.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr ParameterDescriptor kTuningReferenceParameters[] = {
    {0, "Reference", 0, 0.5f, "Reference", &utilReferenceType, nullptr, 0},
    {1, "Note", 0, 0.5433f, "Note", &utilNoteType, nullptr, 0},
    {2, "Level", 0, 0.5f, "Level", &utilLevelType, nullptr, 0},
    {3, "On", 0, 0.0f, "Tone", &utilOnOffType, nullptr, 0},
};
static_assert(sizeof(kTuningReferenceParameters) / sizeof(kTuningReferenceParameters[0])
                  == TuningReference::ParameterCount,
              "one row per parameter");

constexpr int kReferenceNote = 69; // A
// Level 1 gives a peak of 1.3 x 0.385 = 0.5.
constexpr float kToneGain = 1.3f;
constexpr float kToneSilence = 1e-8f;
// p - p^3 peaks at 2 / (3 sqrt 3); the sine it blends into has that peak.
constexpr float kTonePeak = 0.385f;
// Increments (2 f / rate) where the blend to a sine starts and ends: 1 % and
// 6 % of the rate.
constexpr float kToneBlendStart = 0.02f;
constexpr float kToneBlendSlope = 10.0f;

} // namespace

TuningReference::TuningReference(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    initParameters(kTuningReferenceParameters, ParameterCount, ParameterCount);
    TuningReference::prepare(streamInfo);
}

TuningReference::~TuningReference() = default;

bool TuningReference::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    m_phase = 0.0f;
    m_amplitude = 0.0f;
    return true;
}

void TuningReference::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    apply(index);
}

bool TuningReference::setData(int id, const void* data, int length)
{
    if (id == int(qvFourCC("K7zz"))) {
        // Using setParameter changes the stored value as well as the target, so a later change of
        // Level does not bring the tone back.
        setParameter(On, 0.0f);
        return true;
    }
    return K7Effect::setData(id, data, length);
}

void TuningReference::apply(int index)
{
    switch (index) {
    case Level:
    case On: {
        const float level = getParameter(Level);
        // Level 0.5 gives 1.3 x 0.25 = 0.325, a wave peak of about 0.125.
        m_target = getParameter(On) >= 0.5f ? kToneGain * level * level : 0.0f;
        break;
    }
    case Reference:
    case Note: {
        const float reference = float(utilReferenceType.toStep(getParameter(Reference)));
        const int note = utilNoteType.toStep(getParameter(Note));
        const float f = reference * std::exp(float(note - kReferenceNote) * semitoneLog);
        // One cycle spans 2 in phase, hence the factor: 880 Hz at 48 kHz gives 0.0367.
        m_increment = f * 2.0f * sampleRateReciprocal;
        break;
    }
    default: break;
    }
}

void TuningReference::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    for (int c = 0; c < 2; ++c) {
        if (in[c] != out[c])
            std::copy(in[c] + offset, in[c] + offset + frames, out[c] + offset);
    }
    const float target = m_target.get();
    if (target + m_amplitude < kToneSilence) {
        m_amplitude = 0.0f;
        // The input was copied through, so the output counts as silent only if the input does.
        if (!(f & qelPlugin::InputSilent))
            f &= ~unsigned(qelPlugin::OutputSilent);
        return;
    }
    const float increment = m_increment.get();
    // For an increment of 0.0367, k = 0.167 and blend = 0.167 x 1.833 = 0.31; the curve flattens
    // as k reaches 1 at 0.12.
    const float k = std::min(1.0f, (increment - kToneBlendStart) * kToneBlendSlope);
    const float blend = increment < kToneBlendStart ? 0.0f : k * (2.0f - k);
    float* outL = out[0] + offset;
    float* outR = out[1] + offset;
    float p = m_phase, a = m_amplitude;
    for (int i = 0; i < frames; ++i) {
        p += increment;
        // The wave is 0 at both ends of the phase range, so wrapping from 1 to -1 makes no step.
        if (p > 1.0f)
            p -= 2.0f;
        a += (target - a) * smoothingStep;
        const float h = p - p * p * p;
        const float v = blend == 0.0f ? a * h : a * (h + blend * (kTonePeak * std::sin(float(M_PI) * p) - h));
        outL[i] += v;
        outR[i] += v;
    }
    m_phase = p;
    m_amplitude = a;
    f &= ~unsigned(qelPlugin::OutputSilent);
}
