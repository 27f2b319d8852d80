#pragma once
// A synth module for tests and benchmarks, registered as "TestSineSynth"
// (instrument): the synth base with one sine oscillator per voice, so that
// what the base does (pitch, envelopes, gains, steals) shows undisturbed by
// a sound source of its own. Its own parameters sit on both sides of the
// synth block: "Volume" (percent, 100 % by default) before it and
// "StartPhase" (percent of a cycle, where each voice's sine starts) after
// it.

#include "common/K7Synth.h"

namespace k7instrumenttest {

struct TestSineVoice : K7SynthVoice
{
    // The oscillator is a unit phasor turned by one step per sample; the
    // step follows the voice's pitch at each control tick, when the phasor
    // is also brought back to unit length.
    float re = 0.0f;
    float im = 0.0f;
    float stepRe = 1.0f;
    float stepIm = 0.0f;
};

class TestSineSynth : public K7Synth
{
public:
    enum OwnParameter { Volume = 0, StartPhase = 1 + K7SynthParameter::Count, ParameterCount };

    TestSineSynth(qel::INode* parent, qvStreamInfo* streamInfo);

    bool prepare(qvStreamInfo* info) override;

protected:
    void applyParameter(int index, float x) override;
    void startNote(const uint8_t* event, bool glide) override;
    void afterControlTick(K7SynthVoice& voice) override;
    bool renderVoice(K7SynthVoice& voice, float* left, float* right, int frames) override;

private:
    K7Relaxed<float> m_volume{1.0f};
    K7Relaxed<float> m_startPhase{0.0f};
};

/// Registers "TestSineSynth" once (later calls do nothing).
void registerTestInstruments();

} // namespace k7instrumenttest
