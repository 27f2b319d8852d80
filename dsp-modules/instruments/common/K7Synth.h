#pragma once
// The synth base: everything a played voice of a subtractive synth module
// needs apart from its sound source. 192 shared parameters (key and
// velocity zones, mono, legato and glide, voice limits and priority,
// tuning, a filter setting, amplitude and filter envelopes, level and pan,
// one-shot, two LFOs of its own, a 16-row modulation matrix), the MIDI
// handling (notes, sustain and sostenuto pedals, controllers, pressure,
// pitch events), the voice start, release and steal, and the per-voice
// control computation every 32 samples.
//
// A module on this base:
// - passes its own parameter table to setupParameters from its constructor
//   (its rows before and after the synth block);
// - starts its voices in startNote with startSynthVoice<V>, which takes a
//   voice from the pool, turns it into a V (derived from K7SynthVoice) and
//   runs the base voice start;
// - renders them in renderVoice, a control period (at most 32 samples) at a
//   time, adding into the outputs at the voice's moving gains; the base
//   runs the control ticks between (and the module's afterControlTick),
//   counts the note delay down, and frees a voice once its amplitude
//   envelope has finished or renderVoice said it ended.
//
// Threads: MIDI, prepare and rendering on the audio thread; setParameter on
// the control thread or the audio thread; setData and getData (texts, the
// patch settings record) and getParameterDescriptor on the control thread.
// What setParameter derives is kept in relaxed atomics that the audio
// thread reads per block or per note; voice-pool settings reach the pool on
// the audio thread. Nothing on the audio thread allocates, frees or locks.

#include "EnvelopeGenerator.h"
#include "K7Instrument.h"
#include "K7SynthParameters.h"
#include "K7SynthVoice.h"

#include "K7Engine/K7ModMatrix.h"
#include "K7Engine/K7Modulator.h"
#include "K7Engine/K7PatchState.h"
#include "K7Engine/K7RangeFade.h"
#include "K7Engine/K7Relaxed.h"
#include "K7Engine/K7VoiceUser.h"
#include "K7Engine/MonoNoteStack.h"
#include "K7Midi/K7MidiEvents.h"

#include <atomic>
#include <cstdint>
#include <vector>

class K7Synth : public K7Instrument, public K7VoiceUser
{
public:
    /// Samples per control tick.
    static constexpr int ControlPeriod = 32;
    /// A semitone in natural-log pitch units: ln 2 / 12.
    static constexpr float Semitone = 0.057762265f;

    /// Finds the patch (its voice pool, LFO 1 and 2, its settings record)
    /// through the parent; without one the synth plays nothing and reads
    /// default settings.
    K7Synth(qel::INode* parent, qvStreamInfo* streamInfo);
    /// Hands every voice back to the pool first.
    ~K7Synth() override;

    /// The index of synth parameter rel (K7SynthParameter) in this module.
    int synthIndex(int rel) const { return m_ownBefore + rel; }
    /// The matrix's parameter type for matrix parameter 0 ... 79 (a module
    /// with destinations of its own shows its list for the Dest rows).
    virtual const qvParameterType* modulationParameterType(int matrixIndex) const;
    /// The value a matrix destination beyond the base list (19 on) changes
    /// in a voice; null (a scratch value) in the base.
    virtual float* modulationDestination(K7SynthVoice& voice, int destination);

    // -- qvDSP --------------------------------------------------------------------

    /// Stores the value (limited to 0 ... 1; a NaN changes nothing), then
    /// applies it (applyParameter).
    void setParameter(int index, float value) final;
    /// 'K7ps' (the patch's settings record), the text rows and the LFO 3
    /// and 4 shapes; false for anything else.
    bool setData(int id, const void* data, int length) override;
    const void* getData(int id, int& length) override;
    /// Frees every voice, empties the note stack and the sostenuto set, takes
    /// the rate (control rate = rate / 32 for the envelopes, the LFOs and
    /// the modulation time curve), applies every parameter again and snaps
    /// the smoothed values to their targets.
    bool prepare(qvStreamInfo* info) override;
    /// Tempo changes rescale synced envelopes; the LFOs follow the transport.
    void streamInfoChanged(int flags, double value) override;
    /// Notes (0x10, and 0x90 with a velocity as a note start), note-offs
    /// (0x80, 0x90 with velocity 0), pitch events (0x30), controllers,
    /// poly and channel pressure. Anything else, and notes refused (MIDI
    /// mute, a mono note that is not to sound, outside the zones), are not
    /// consumed.
    bool receiveMidi(const uint8_t* event) override;

    // -- K7VoiceUser ------------------------------------------------------------

    /// Fades the voice out over the fast-release time (state 0); the voice
    /// stays on the list until its envelope has finished. Null for a voice
    /// that is not on the list.
    K7Voice* stealVoice(K7Voice* voice, float* out) override;

protected:
    /// The layout: parameters 0 ... ownBefore - 1 are the module's table
    /// rows 0 ..., then the 192 synth rows, then the module's remaining
    /// rows up to `total`. Values start at the defaults and every parameter
    /// is applied once. From the module's constructor.
    void setupParameters(const ParameterDescriptor* ownTable, int ownBefore, int total);

    /// Applies a stored value: the synth rows here; a module overrides it
    /// for its own rows and passes the others on. Runs for every parameter
    /// at construction (setupParameters) and at prepare.
    virtual void applyParameter(int index, float x);

    /// Starts the voices of a note (an event of type 0x10); glide says
    /// whether the new voice glides from the last pitch.
    virtual void startNote(const uint8_t* event, bool glide) = 0;
    /// Renders `frames` (1 ... 32) samples of a voice into left and right,
    /// adding at the voice's gains and moving them by their steps each
    /// sample. False when the voice's sound has ended on its own.
    virtual bool renderVoice(K7SynthVoice& voice, float* left, float* right, int frames) = 0;
    /// After each control tick of a voice: the module's own per-tick values.
    virtual void afterControlTick(K7SynthVoice& voice) {}

    /// Takes a voice from the pool for `event`, makes it a V and runs the
    /// base voice start; null when the pool gives none.
    template <class V>
    V* startSynthVoice(const uint8_t* event, bool glide, int muteGroup = 0)
    {
        K7Voice* record = startVoice(muteGroup, nullptr);
        if (!record)
            return nullptr;
        V* voice = K7Voice::emplace<V>(record);
        startVoiceBase(*voice, event, glide);
        return voice;
    }

    /// A module whose matrix destinations go on past the base list (see
    /// modulationDestination) says how many there are in all; from its
    /// constructor, before setupParameters.
    void setModulationDestinations(int count) { m_matrix.setDestinationCount(count); }

    /// ln of the module's pitch unit at middle C (the pitch a control tick
    /// gives is e^(natural-log pitch + base)): ln(261.63 Hz / rate) makes it
    /// cycles per sample.
    void setPitchLogBase(float base) { m_pitchLogBase = base; }
    /// The module's rows at their places in this module.
    int ownBefore() const { return m_ownBefore; }

    // K7Instrument
    bool render(const Block& block) override;
    /// Synth rows show the type the instance's settings select: synced
    /// times, curve signs, LFO rates, matrix fields. A module with switched
    /// rows of its own answers for them and passes the others on.
    const qvParameterType* currentType(int index) const override;

private:
    struct Smoothed
    {
        float current = 0.0f;
        void snap(float target) { current = target; }
        /// 10 % of the way; answers the distance that was left.
        float approach(float target)
        {
            const float d = target - current;
            current += 0.1f * d;
            return d < 0.0f ? -d : d;
        }
    };

    // Parameters (K7SynthParameters.cpp is the table; this applies rows).
    void applySynthParameter(int rel, float x);
    int stepOf(int rel, float x) const;
    void updatePitchOffset();
    void updateCutoff();
    void updateFilterEnvelopeDepth();
    void updateGlideCoefficient();
    void applyMono();
    void applyGlideMode();
    void applyPan();
    K7PatchState& patchState() const;

    // MIDI (K7SynthMidi.cpp).
    /// The note record at the head of an event, its floats made finite (a
    /// gain that is not a number is 0, a pitch offset 0).
    static K7NoteHead noteOf(const uint8_t* event);
    bool noteStart(const uint8_t* event);
    bool noteOff(int note, bool fast, int releaseVelocity);
    bool controller(int number, int value);
    void pitchEvent(const uint8_t* event);
    void releaseVoice(K7SynthVoice& voice, bool fast, int releaseVelocity);
    void retarget(K7SynthVoice& voice, int note, bool glide);
    void releaseAllVoices(bool fast);

    // Voices (K7SynthVoice.cpp).
    void startVoiceBase(K7SynthVoice& voice, const uint8_t* event, bool glide);
    void updateVoice(K7SynthVoice& voice);
    void buildRoutes(K7SynthVoice& voice);
    void runRoutes(K7SynthVoice& voice);
    void controlTick(K7SynthVoice& voice);
    void setGains(K7SynthVoice& voice, bool ramp);
    float* sourceOf(K7SynthVoice& voice, int source);
    float* destinationOf(K7SynthVoice& voice, int destination);
    /// Renders one voice for a block; false when it has ended.
    bool renderBlock(K7SynthVoice& voice, float* left, float* right, int frames);

    // Processing.
    void beginBlock(int frames);
    void smooth();
    void changed() { m_changes.fetch_add(1, std::memory_order_release); }
    void modulationChanged() { m_modulationChanges.fetch_add(1, std::memory_order_release); }
    void smoothingNeeded() { m_smoothing.store(true, std::memory_order_release); }

    // -- Layout --
    int m_ownBefore = 0;

    // -- Patch services --
    K7PatchState m_defaultPatchState;
    K7Relaxed<K7PatchState*> m_patchState{&m_defaultPatchState};
    ModulatorParams m_defaultPatchLfos[2];
    ModulatorParams* m_patchLfos[2] = {&m_defaultPatchLfos[0], &m_defaultPatchLfos[1]};

    // -- Derived from parameters (any thread writes, the audio thread reads) --
    K7RangeFade m_keyZone;
    K7RangeFade m_velocityZone;
    K7Relaxed<bool> m_midiMute{false};
    K7Relaxed<bool> m_mono{false};
    K7Relaxed<int> m_monoMode{0};
    K7Relaxed<bool> m_legato{false};
    K7Relaxed<int> m_keyPoly{0};
    K7Relaxed<int> m_polyphony{0};
    K7Relaxed<int> m_priority{1};
    K7Relaxed<bool> m_delaySync{false};
    K7Relaxed<float> m_delay{0.0f};
    K7Relaxed<int> m_transpose{0};
    K7Relaxed<float> m_fine{0.0f};
    K7Relaxed<float> m_keytrack{1.0f};
    K7Relaxed<bool> m_bendReceive{true};
    K7Relaxed<int> m_glideMode{0};
    K7Relaxed<float> m_glideCoefficient{1.0f};
    K7Relaxed<float> m_cutoff{0.0f};
    K7Relaxed<float> m_resonance{0.0f};
    K7Relaxed<float> m_filterKeytrack{1.0f};
    K7Relaxed<float> m_rootOffset{0.0f};
    K7Relaxed<float> m_velocityToCutoff{0.0f};
    K7Relaxed<bool> m_filterEnvelopeOn{true};
    K7Relaxed<float> m_filterEnvelopeDepth{0.0f};
    K7Relaxed<float> m_level{0.5f};
    K7Relaxed<float> m_gain{0.25f};
    K7Relaxed<float> m_pan{0.0f};
    K7Relaxed<int> m_oneShotKey{999};
    K7Relaxed<float> m_pitchOffset{0.0f};
    K7Relaxed<float> m_expression{1.0f};
    // Pitch events (audio thread writes, parameter changes read).
    K7Relaxed<float> m_bend{0.0f};
    K7Relaxed<float> m_pitchEventOffset{0.0f};
    /// Rate-dependent constants (prepare writes, parameter changes read).
    K7Relaxed<float> m_sampleRate{FallbackSampleRate};
    K7Relaxed<float> m_cutoffLogBase{0.0f};
    // Raised (release) after the values they stand for were written; a
    // voice loads them (acquire) before it reads those values, so a change
    // it misses raises the count again and is read at the next block.
    /// Every parameter change and most controllers: voices copy the
    /// synth's values again.
    std::atomic<uint32_t> m_changes{1};
    /// Matrix changes and a new patch settings record: voices rebuild their
    /// routes.
    std::atomic<uint32_t> m_modulationChanges{1};
    /// A smoothed value's target moved (taken with acquire before the
    /// targets are read).
    std::atomic<bool> m_smoothing{true};

    EnvelopeParams m_filterEnvelope;
    EnvelopeParams m_ampEnvelope;
    ModulatorParams m_lfos[2];
    K7ModMatrix m_matrix;

    // -- Audio thread --
    Smoothed m_smoothCutoff;
    Smoothed m_smoothDepth;
    Smoothed m_smoothGain;
    Smoothed m_smoothPan;
    Smoothed m_smoothModWheel;
    Smoothed m_smoothAftertouch;
    float m_modWheel = 0.0f;
    float m_aftertouch = 0.0f;
    float m_breath = 0.0f;
    float m_wheel3 = 0.0f;
    float m_foot = 0.0f;
    float m_sustainValue = 0.0f;
    float m_softPedal = 0.0f;
    bool m_sustainPedal = false;
    bool m_sostenutoPedal = false;
    uint64_t m_sostenutoNotes[2] = {};
    float m_bendSource = 0.0f;
    float m_knobs[K7PatchState::KnobCount] = {};
    float m_lastPitch = 0.0f;
    int32_t m_alternation = 0;
    float m_pitchLogBase = 0.0f;
    MonoNoteStack m_notes;
    int m_appliedPolyphony = -1;
    int m_appliedPriority = -1;

    // -- Control thread --
    std::vector<char> m_texts[4];
};
