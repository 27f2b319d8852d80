#pragma once
// "AudioInputSynth": the live audio input played as an instrument. Each
// note opens a voice on the current input: "Gate" lets the input through
// (high-passed) under the note's envelope, "Ring" multiplies it with a sine
// at the note's pitch, "Reso" rings it through a narrow band-pass at the
// note's pitch. "Thru" passes the input straight to the output as well. The
// module meters its output for the user interface.
//
// The input comes from the engine's stream manager (the device's input
// channels of the block); "Noise" replaces it with white noise. Without
// input channels the voices and the thru path read the noise buffer, which
// is silent until "Noise" has been chosen once.
//
// Threads: MIDI, prepare and rendering on the audio thread; setParameter on
// the control or the audio thread (relaxed atomics, a change count the
// voices follow); the meter reads (getData 14, 15, "CADs") on the control
// thread, through atomics.

#include "common/EnvelopeGenerator.h"
#include "common/K7VoicedInstrument.h"

#include "K7Engine/K7Relaxed.h"

#include <atomic>
#include <cstdint>
#include <vector>

class K7StreamManager;

struct AudioInputVoice : K7Voice
{
    int32_t note = 0;
    /// The note-start flag byte: a later flagged note may choke the voice.
    bool flagged = false;
    bool chokable = false;
    uint32_t changesSeen = 0;
    /// The note's frequency over the rate, and as the module's pitch moves it.
    float frequency = 0.0f;
    float currentFrequency = 0.0f;
    float ringPhase = 0.0f;
    float band[2] = {};
    float low[2] = {};
    float resonance = 0.0f;
    float damping = 0.01f;
    float highPass[2] = {};
    float highPassCoefficient = 0.0f;
    int32_t controlCountdown = 0;
    EnvelopeGenerator envelope;
    float eventGain = 1.0f;
    float gain = 0.0f;
    float pan = 0.5f;
    float leftGain = 0.0f;
    float rightGain = 0.0f;
    float leftStep = 0.0f;
    float rightStep = 0.0f;

    float firstLevel() const override { return leftGain; }
    float secondLevel() const override { return rightGain; }
};

class AudioInputSynth : public K7VoicedInstrument
{
public:
    enum Parameter {
        Pitch = 0, Fine, Polyphony, Input, Mode, Thru, Attack, Hold, Decay, Sustain, Release, Level, VelSens,
        ParameterCount
    };
    enum class InputChoice { Stereo = 0, Left, Right, Noise };
    enum class VoiceMode { Gate = 0, Ring, Reso };
    /// getData ids of the meter.
    enum DataId { MeterLevel = 14, FirstVoiceGain = 15 };
    /// Samples per control tick.
    static constexpr int ControlPeriod = 32;

    AudioInputSynth(qel::INode* parent, qvStreamInfo* streamInfo);
    ~AudioInputSynth() override;

    bool prepare(qvStreamInfo* info) override;
    /// "K7zz": the thru path falls silent for the module's life.
    bool setData(int id, const void* data, int length) override;
    /// MeterLevel (float), FirstVoiceGain (float), "CADi" (five int32),
    /// "CADs" (the meter's step 0 ... 31, int32). The two meter reads halve
    /// the held peak.
    const void* getData(int id, int& length) override;
    bool receiveMidi(const uint8_t* event) override;
    /// Fades the voice out over the fast-release time (10 ms).
    K7Voice* stealVoice(K7Voice* voice, float* out) override;

protected:
    bool render(const Block& block) override;
    void applyParameter(int index, float x) override;

private:
    void updatePitchRatio();
    void startNote(const uint8_t* event);
    void releaseVoices(int note, bool all, bool fast);
    void renderSegment(float* left, float* right, int frames, int inputOffset);
    void renderVoice(AudioInputVoice& voice, const float* a, const float* b, float* left, float* right, int frames);
    void controlTick(AudioInputVoice& voice);
    void meter(const float* left, const float* right, int frames);
    void halveHeldPeak();

    K7StreamManager* m_streams = nullptr;
    EnvelopeParams m_envelope;
    std::vector<float> m_noise;

    // Set by parameters (any thread), read by the audio thread.
    K7Relaxed<float> m_pitch{0.0f};
    K7Relaxed<float> m_levelGain{1.0f};
    K7Relaxed<float> m_thruTarget{1.0f};
    K7Relaxed<int> m_input{0};
    K7Relaxed<int> m_mode{0};
    K7Relaxed<int> m_polyphony{4};
    std::atomic<bool> m_thruMuted{false};
    std::atomic<uint32_t> m_changes{1};

    // Audio thread.
    float m_rateReciprocal = 1.0f / 44100.0f;
    K7Relaxed<float> m_bend{0.0f};
    K7Relaxed<float> m_pitchEventOffset{0.0f};
    K7Relaxed<float> m_pitchRatio{1.0f};
    float m_thru = 0.0f;
    int m_appliedPolyphony = 0;

    // The meter: written by the audio thread, read (and the peak halved) by
    // the control thread.
    std::atomic<float> m_heldPeak{0.0f};
    std::atomic<float> m_logLevel{0.0f};
    std::atomic<float> m_voiceGain{0.0f};
    std::atomic<int32_t> m_meter{0};
    // Control thread: what getData answers point at.
    float m_answerFloat = 0.0f;
    int32_t m_answerInt = 0;
};
