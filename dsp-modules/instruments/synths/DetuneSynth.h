#pragma once
// What the Sampler and SuperAnalog share on top of the synth base: their
// three rows before the synth block ("Detune", "Shape", "Sub") and one after
// it, the pitch unit (cycles per sample at C5, 523.25 Hz), and the matrix
// destination "Detune" after the base list, which moves each voice's detune
// value. The Sampler keeps the three values without using them, so that
// one patch setting fits both modules.

#include "common/K7Synth.h"

struct DetuneVoice : K7SynthVoice
{
    /// The synth's detune as of the last control tick, plus what the routes
    /// added at that tick.
    float detune = 0.0f;
};

class DetuneSynth : public K7Synth
{
public:
    enum OwnParameter { Detune = 0, Shape = 1, Sub = 2, LastRow = 3 + K7SynthParameter::Count, ParameterCount };
    /// The destination after the base list.
    static constexpr int DetuneDestination = K7ModMatrix::DestinationCount;

    const qvParameterType* modulationParameterType(int matrixIndex) const override;
    float* modulationDestination(K7SynthVoice& voice, int destination) override;
    /// The synth base's prepare, then the pitch unit for the new rate.
    bool prepare(qvStreamInfo* info) override;

protected:
    /// lastRow: the row after the synth block ("Content" or a placeholder).
    DetuneSynth(qel::INode* parent, qvStreamInfo* streamInfo, const ParameterDescriptor& lastRow);

    void applyParameter(int index, float x) override;

    /// From the voice's start: its detune follows the synth's.
    void startDetune(DetuneVoice& voice) const { voice.detune = m_detune; }
    /// After each control tick, once the module has used the value the
    /// routes made: back to the synth's, for the next tick's routes to add to.
    void resetDetune(DetuneVoice& voice) const { voice.detune = m_detune; }

    float shape() const { return m_shape; }
    float subLevel() const { return m_sub; }
    /// ln of the pitch unit: a voice whose pitch is 0 plays C5.
    float pitchLogBase() const { return m_pitchLogBase; }

private:
    K7Relaxed<float> m_detune{0.5f};
    K7Relaxed<float> m_shape{0.0f};
    K7Relaxed<float> m_sub{0.0f};
    float m_pitchLogBase = 0.0f;
};
