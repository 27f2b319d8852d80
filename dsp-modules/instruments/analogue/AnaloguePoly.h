#pragma once
// "AnaloguePoly": the polyphonic analogue-style synthesizer. Two
// oscillators (each optionally four detuned copies), a mixer with ring
// modulation and drive, a low-pass of variable slope with a resonance
// stage, two ADSR envelopes, a three-segment modulation envelope, two LFOs,
// a small modulation matrix, doubling and a stereo output; 68 parameters,
// eight of which ("easy edit" macros) bend groups of the others.
//
// The module derives the engine values from the parameters
// (AnaloguePolyValues), takes notes and controllers, keeps the module-level
// LFO clock that new voices start from, and renders its voices
// (AnaloguePolyVoice). The voices' doubling rings are the module's, made at
// construction: a voice borrows one for its life.
//
// Threads: MIDI, prepare, streamInfoChanged and rendering on the audio
// thread; setParameter on the control thread or the audio thread (the
// values it derives are relaxed atomics); getData and the descriptors on
// the control thread.

#include "analogue/AnaloguePolyParameters.h"
#include "analogue/AnaloguePolyValues.h"
#include "common/K7VoicedInstrument.h"

#include "K7Engine/MonoNoteStack.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

struct AnaloguePolyVoice;
struct AnalogueExpression;
class AnalogueRandomizer;

/// A keyed store of byte blocks the editor keeps in the module; the module
/// never reads it.
class EditStateBuffer
{
public:
    virtual ~EditStateBuffer();
    /// Replaces the block under `key` with a copy: a 32-bit length, then the
    /// bytes.
    virtual void store(int32_t key, const void* data, int32_t length);
    /// The stored block (length word first), or null.
    const std::vector<uint8_t>* find(int32_t key) const;

private:
    std::map<int32_t, std::vector<uint8_t>> m_blocks;
};

class AnaloguePoly : public K7VoicedInstrument
{
public:
    /// The key offset added to every key byte.
    static constexpr int KeyOffset = -24;
    /// Doubling rings: the largest polyphony and as many fading out.
    static constexpr int RingCount = 16;
    /// Entries of the exponential table: exp(i / 1000 - 20).
    static constexpr int ExpTableSize = 40000;
    /// getData ids ("rand" answers the randomizer).
    static constexpr int EffectiveValuesId = 77;

    AnaloguePoly(qel::INode* parent, qvStreamInfo* streamInfo);
    ~AnaloguePoly() override;

    bool prepare(qvStreamInfo* info) override;
    void streamInfoChanged(int flags, double jump) override;
    bool receiveMidi(const uint8_t* event) override;
    const void* getData(int id, int& length) override;

    /// A stolen voice is not freed: it fades from its last output by itself
    /// and is freed when silent.
    K7Voice* stealVoice(K7Voice* voice, float* out) override;
    void voiceReclaimed(K7Voice* voice) override;
    K7Voice* freeVoice(K7Voice* voice) override;

    const AnaloguePolyValues& values() const { return m_values; }
    /// The value of parameter `index` after the macros bent it.
    float effectiveValue(int index) const;
    /// Doubling rings not lent to a voice.
    int freeRings() const { return m_freeRingCount; }
    /// The patch randomizer (getData "rand"); told of every parameter
    /// change.
    AnalogueRandomizer& randomizer() { return *m_randomizer; }

    // What the voices read of the module (audio thread).
    float rate() const { return m_rate; }
    float fastFadeFactor() const { return m_fastFade; }
    /// The song's tempo in beats per minute.
    float tempo() const { return m_tempo; }
    /// exp(m) from the shared table, for -20 <= m < 19.999 (limited to it).
    static float tableExp(float m);
    /// The attack, decay and release factors of envelope `which` (0, 1).
    float envelopeFactor(int which, int stage) const;
    float envelopeSustain(int which) const;
    /// The module clock of LFO `which`: phase 0 ... 2 and drift state.
    struct LfoClock
    {
        float phase = 0.0f;
        int32_t countdown = 1;
        int32_t left = 0;
        float previous = 0.5f;
        float target = 0.5f;
        float counter = 0.0f;
    };
    const LfoClock& lfoClock(int which) const { return m_clock[which]; }
    /// The synced LFO phase (0 ... 2) at the song position now.
    float syncedPhase(int which) const;
    /// The next drift target of step `counter`.
    static float driftTarget(float counter);
    void raiseDisplayLevel(float level);
    float storedAmpShape() const { return getParameter(analoguepoly::AmpShape); }
    /// Lends a ring (cleared, guard slot first) or answers null.
    float* borrowRing(int32_t& slot);

protected:
    bool render(const Block& block) override;
    void applyParameter(int index, float x) override;
    void parameterEdited(int index) override;
    const qvParameterType* currentType(int index) const override;

private:
    /// Derives the engine value of `index` from its stored value x.
    void derive(int index, float x);
    void applyLfoRate(int which);
    void noteOn(const uint8_t* event, const AnalogueExpression& expression);
    void noteOff(const uint8_t* event);
    void stopAll();
    void advanceClock(int frames);
    void giveRingBack(K7Voice* voice);
    AnaloguePolyVoice* firstHeldVoice();

    AnaloguePolyValues m_values;
    /// The macros' values 0 ... 1.
    K7Relaxed<float> m_macro[8];
    K7Relaxed<float> m_effective[analoguepoly::ParameterCount];
    /// Contour's change of LPF Env, which the cutoff takes off.
    K7Relaxed<float> m_contourChange{0.0f};
    /// Envelope factors: [envelope][attack, decay, release].
    K7Relaxed<float> m_envelopeFactor[2][3];
    /// The song's tempo in beats per minute, for synced LFOs.
    K7Relaxed<float> m_tempo{120.0f};
    /// The last value each parameter was derived from (-1: none yet), to
    /// tell a change from a repeat.
    K7Relaxed<float> m_seen[analoguepoly::ParameterCount] = {};
    float m_effectiveOut[analoguepoly::ParameterCount] = {};
    K7Relaxed<int32_t> m_appliedPolyphony{8};

    EditStateBuffer m_editState;
    std::unique_ptr<AnalogueRandomizer> m_randomizer;
    MonoNoteStack m_notes;
    int32_t m_lastNote = 48;
    int32_t m_glideSource = -1;
    bool m_glidePending = false;
    float m_pitchOffsetSemitones = 0.0f;
    /// The gain Amp Level is multiplied by (controller 121 sets it to 1).
    K7Relaxed<float> m_gain{1.0f};
    float m_displayLevel = 0.0f;
    int32_t m_displayInfo[5] = {2, 2, 1, 1, 6};
    int32_t m_displayValue = 0;

    float m_rate = 44100.0f;
    float m_fastFade = 0.0f;
    LfoClock m_clock[2];

    std::unique_ptr<float[]> m_rings;
    int32_t m_freeRings[RingCount] = {};
    int32_t m_freeRingCount = 0;
};
