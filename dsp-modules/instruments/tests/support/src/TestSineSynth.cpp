/*
 * A plain sine instrument for tests, whose output can be predicted from pitch, start phase and
 * gains. Each voice is a point on the unit circle: startNote places it, afterControlTick works out
 * the rotation for one frame, and renderVoice turns it frame by frame and mixes its imaginary part
 * into the outputs.
 */
#include "K7InstrumentsTest/TestSineSynth.h"

#include "K7Engine/EngineParameterTypes.h"
#include "K7Engine/K7ModuleRegistry.h"

#include <cmath>

namespace k7instrumenttest {

namespace {

const ParameterDescriptor kOwnRows[] = {
    {0, "Volume", ParameterDescriptor::Ordinary, 1.0f, "Volume", &k7types::percent, nullptr, 0},
    {1, "StartPhase", ParameterDescriptor::Ordinary, 0.0f, "Start Phase", &k7types::percent, nullptr, 0},
};

// Middle C: a voice whose natural-log pitch is 0 plays it.
constexpr float kMiddleC = 261.62557f;
// Kept below the Nyquist frequency.
constexpr float kHighestPitch = 0.45f;
constexpr float kTwoPi = 6.2831853f;

} // namespace

TestSineSynth::TestSineSynth(qel::INode* parent, qvStreamInfo* streamInfo) : K7Synth(parent, streamInfo)
{
    setupParameters(kOwnRows, 1, ParameterCount);
    // Pitch in cycles per sample.
    setPitchLogBase(std::log(kMiddleC / sampleRate()));
}

bool TestSineSynth::prepare(qvStreamInfo* info)
{
    K7Synth::prepare(info);
    // Repeated here because the base depends on the sample rate, which prepare may have changed.
    setPitchLogBase(std::log(kMiddleC / sampleRate()));
    return true;
}

void TestSineSynth::applyParameter(int index, float x)
{
    if (index == Volume)
        m_volume = x;
    else if (index == StartPhase)
        m_startPhase = x;
    else
        K7Synth::applyParameter(index, x);
}

void TestSineSynth::startNote(const uint8_t* event, bool glide)
{
    TestSineVoice* voice = startSynthVoice<TestSineVoice>(event, glide);
    if (!voice)
        return;
    // The phase is a fraction of a cycle: 0 starts at a rising zero crossing, 0.25 at the positive
    // peak.
    const float angle = kTwoPi * m_startPhase;
    voice->re = std::cos(angle);
    voice->im = std::sin(angle);
}

void TestSineSynth::afterControlTick(K7SynthVoice& v)
{
    TestSineVoice& voice = static_cast<TestSineVoice&>(v);
    const float pitch = voice.pitch < kHighestPitch ? voice.pitch : kHighestPitch;
    voice.stepRe = std::cos(kTwoPi * pitch);
    voice.stepIm = std::sin(kTwoPi * pitch);
    // Rounding in the repeated rotations slowly changes the radius, and with it the level; scaling
    // back to length 1 stops the drift. The test guards the division.
    const float length = std::sqrt(voice.re * voice.re + voice.im * voice.im);
    if (length > 0.0f) {
        voice.re /= length;
        voice.im /= length;
    }
}

bool TestSineSynth::renderVoice(K7SynthVoice& v, float* left, float* right, int frames)
{
    TestSineVoice& voice = static_cast<TestSineVoice&>(v);
    const float volume = m_volume;
    float re = voice.re;
    float im = voice.im;
    for (int i = 0; i < frames; ++i) {
        const float s = im * volume;
        left[i] += s * voice.leftGain;
        right[i] += s * voice.rightGain;
        voice.leftGain += voice.leftStep;
        voice.rightGain += voice.rightStep;
        // The new real part waits in a temporary because the next line still needs the old one.
        const float turned = re * voice.stepRe - im * voice.stepIm;
        im = re * voice.stepIm + im * voice.stepRe;
        re = turned;
    }
    voice.re = re;
    voice.im = im;
    return true;
}

void registerTestInstruments()
{
    // The static initialiser runs once, so repeated calls register the module a single time.
    static const bool done = [] {
        registerModule("TestSineSynth", &k7CreateModule<TestSineSynth>, K7ModuleCategory::Instrument);
        return true;
    }();
    (void)done;
}

} // namespace k7instrumenttest
