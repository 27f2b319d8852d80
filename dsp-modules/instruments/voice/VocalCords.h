#pragma once
// "VocalCords": a glottal source. Each voice makes a band-limited pulse
// train at the note's pitch, integrates it into a glottal flow wave, dulls
// it by a brightness that follows key and velocity, adds breath (and buzz
// in the pulse's first quarter), passes a nasal resonator and a body
// high-pass. The pitch follows a natural contour: a scoop up into the note,
// random jitter and a vibrato that aftertouch deepens, all moved by a damped
// second-order glide updated every 32 frames.
//
// Poly or mono (legato: a new key retunes the sounding voice). A note-off
// with the velocity byte 128 releases fast; the sustain pedal holds
// released voices. The bend starts centred.
//
// Threads: MIDI, prepare and rendering on the audio thread; setParameter on
// the control or the audio thread (relaxed atomics and a change count the
// voices follow).

#include "common/K7VoicedInstrument.h"

#include "K7Base/k7Random.h"
#include "K7Dsp/BlepBuffer.h"
#include "K7Engine/K7Relaxed.h"
#include "K7Engine/MonoNoteStack.h"

#include <atomic>
#include <cstdint>

struct VocalCordsVoice : K7Voice
{
    int32_t note = 0;
    /// Semitones from middle C, octave included.
    float semitones = 0.0f;
    float velocitySquared = 0.0f;
    BlepBuffer steps;
    float phase = 0.0f;
    /// Cycles per sample.
    float base = 0.0f;
    float frequency = 0.0f;
    float glide = 0.0f;
    float vibratoPhase = 0.0f;
    // The parameters as this voice last copied them.
    float bodyCoefficient = 0.0f;
    float nose = 0.0f;
    float breath = 0.0f;
    float buzz = 0.0f;
    float vibratoIncrement = 0.0f;
    float vibratoDepth = 0.0f;
    float jitter = 0.0f;
    float brightnessTarget = 0.0f;
    float lowpassCoefficient = 0.0f;
    float glottis = 0.0f;
    float lowpass = 0.0f;
    float noiseFilter = 0.0f;
    float resonator1 = 0.0f;
    float resonator2 = 0.0f;
    float previous = 0.0f;
    float body = 0.0f;
    float amplitude = 0.0f;
    float amplitudeRate = 0.0f;
    float amplitudeTarget = 0.0f;
    int32_t tick = 1;
    uint32_t changesSeen = 0;

    float firstLevel() const override { return amplitude; }
    float secondLevel() const override { return amplitude; }
};
static_assert(K7VoiceManager::voiceSizeAtLeast(sizeof(VocalCordsVoice)), "a vocal cords voice fits a record");

class VocalCords : public K7VoicedInstrument
{
public:
    enum Parameter {
        Mono = 0, Octave, Scoop, Jitter, VibRate, VibDepth, VibAT, Bright, KeyBright, VelBright, VelLevel, Breath,
        Buzz, Nose, Body, ParameterCount
    };
    /// Frames between two updates of the pitch contour.
    static constexpr int TickFrames = 32;
    /// The velocity byte of a note-off that releases fast.
    static constexpr int FastReleaseVelocity = 128;

    VocalCords(qel::INode* parent, qvStreamInfo* streamInfo);
    ~VocalCords() override;

    bool prepare(qvStreamInfo* info) override;
    bool receiveMidi(const uint8_t* event) override;

    /// One-pole coefficient of a normalised frequency z (cycles per sample).
    static float onePole(float z) { return z * ((z * z - z) * 17.7f + 6.2831855f); }

protected:
    bool render(const Block& block) override;
    void applyParameter(int index, float x) override;

private:
    void start(int note, int velocity, bool legato);
    void retune(VocalCordsVoice& v, int note, int velocity);
    void release(VocalCordsVoice& v, bool fast);
    void releaseAllVoices(bool fast);
    void noteOff(int note, int velocity);
    void setPedal(bool down);
    void follow(VocalCordsVoice& v);
    bool renderVoice(VocalCordsVoice& v, float* left, float* right, int frames);

    K7Relaxed<bool> m_mono{false};
    K7Relaxed<int> m_octave{0};
    K7Relaxed<float> m_scoop{1.0f};
    K7Relaxed<float> m_jitter{0.0f};
    K7Relaxed<float> m_vibratoIncrement{0.0f};
    K7Relaxed<float> m_vibratoDepth{0.0f};
    K7Relaxed<float> m_aftertouchVibrato{0.0f};
    K7Relaxed<float> m_bright{0.0f};
    K7Relaxed<float> m_keyBright{0.0f};
    K7Relaxed<float> m_velocityBright{0.0f};
    K7Relaxed<float> m_velocityLevel{0.0f};
    K7Relaxed<float> m_breath{0.0f};
    K7Relaxed<float> m_buzz{0.0f};
    K7Relaxed<float> m_nose{0.0f};
    K7Relaxed<float> m_bodyCoefficient{0.0f};
    std::atomic<uint32_t> m_changes{1};

    // Audio thread.
    MonoNoteStack m_stack;
    bool m_pedal = false;
    float m_aftertouch = 0.0f;
    float m_bend = 1.0f;
    float m_noiseCoefficient = 0.0f;
    K7Rand15 m_random;
};
