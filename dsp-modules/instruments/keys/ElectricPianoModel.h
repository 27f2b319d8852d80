#pragma once
// "ElectricPianoModel": a tine electric piano from a small physical model per
// voice. A decaying tine (a polynomial sine), an optional bell partial, a
// pickup that turns the tine's displacement into signal through two
// rational transfer curves (the electrostatic and the electromagnetic kind,
// mixed by Pickup Type), a hammer noise burst and a soft or hard attack. The
// sum runs through an owned VintageTremolo (tremolo or auto-pan), whose
// Rate row the module shows as its own.
//
// Notes are played 24 semitones down: keys below 24 are ignored. A note-off
// switches the tine to the release multiplier; the voice lives until the
// tine has decayed. A stolen voice repeats its last output, fading by
// exp(-400 / rate) a sample.
//
// Threads: MIDI, prepare and rendering on the audio thread; setParameter on
// the control or the audio thread (relaxed atomics read at a note's start or
// per block); getParameterDescriptor on the control thread.

#include "common/K7VoicedInstrument.h"

#include "K7Base/k7Random.h"
#include "K7Engine/K7Relaxed.h"

#include <cstdint>
#include <memory>

class VintageTremolo;

struct EPianoVoice : K7Voice
{
    int32_t note = 0;
    float tinePhase = 0.5f;
    float tineIncrement = 0.0f;
    float tineAmplitude = 0.0f;
    float tineMultiplier = 1.0f;
    /// The tine amplitude at the start, for the level meter.
    float tineReference = 1.0f;
    float pitchOffset = 1.0f;
    float pitch = 1.0f;
    float pitchCoefficient = 0.0f;
    bool hard = true;
    /// Hard: the peak decaying towards 1; soft: the ramp rising to 1.
    float attack = 1.0f;
    float attackStep = 0.0f;
    bool bell = false;
    float bellPhase = 0.5f;
    float bellIncrement = 0.0f;
    float bellAmplitude = 1.0f;
    float bellMultiplier = 1.0f;
    float bellDry = 0.0f;
    float bellPickup = 0.0f;
    // Pickup: height term I, distance term J, the two curves' gains.
    float height = 0.0f;
    float distance = 0.0f;
    float magneticGain = 0.0f;
    float staticGain = 0.0f;
    float staticOffset = 0.0f;
    float staticWidth = 0.0f;
    float dcStatic = 0.0f;
    float dcMagnetic = 0.0f;
    bool noise = false;
    float noiseAmplitude = 0.0f;
    float noiseMultiplier = 1.0f;
    float noiseGain = 0.0f;
    float noiseRamp = 1.0f;
    float noiseRampStep = 0.0f;
    float noiseCoefficient = 0.0f;
    float noiseLeft = 0.0f;
    float noiseRight = 0.0f;
    float holdPhase = 0.0f;
    float holdRate = 0.0f;
    float holdValue = 1.0f;
    float holdDepth = 0.0f;
    float gainLeft = 0.0f;
    float gainRight = 0.0f;
    float lastLeft = 0.0f;
    float lastRight = 0.0f;
    float fadeMultiplier = 1.0f;
    /// The level scale at note start.
    float level = 1.0f;

    float firstLevel() const override { return lastLeft; }
    float secondLevel() const override { return lastRight; }
};
static_assert(K7VoiceManager::voiceSizeAtLeast(sizeof(EPianoVoice)), "an electric piano voice fits a record");

class ElectricPianoModel : public K7VoicedInstrument
{
public:
    enum Parameter {
        PickupOn = 0, PickupType, PickupHeight, PickupDistance, PickupKeytrack, VeloToLevel, VeloToCharacter,
        Decay, DecayKeytrack, Attack, AttackMode, AttackVelo, Release, BellOn, BellMix, BellPUMix, BellKeytrack,
        BellDecay, BellTune, BellKey2Tune, NoiseOn, NoiseMix, NoiseDecay, NoiseFreq, NoiseRand,
        NoiseFreqKeytrack, NoiseAttack, TremoloOn, TremoloDepth, TremoloSync, TremoloRate, TremoloMode,
        Polyphony, ParameterCount
    };
    /// Every key sounds this many semitones lower.
    static constexpr int Transposition = -24;
    /// Frames of noise per block; longer blocks render in pieces.
    static constexpr int NoiseFrames = 20000;
    static constexpr int NoiseColumns = 4;

    ElectricPianoModel(qel::INode* parent, qvStreamInfo* streamInfo);
    ~ElectricPianoModel() override;

    /// Prepares the tremolo, frees every voice, applies every parameter
    /// again.
    bool prepare(qvStreamInfo* info) override;
    void streamInfoChanged(int flags, double value) override;
    bool receiveMidi(const uint8_t* event) override;
    /// 'CADi' the display record, 'CADs' the level meter; 'rand' answers
    /// nothing until a randomizer is attached.
    const void* getData(int id, int& length) override;

    /// Fades the voice from its last output.
    K7Voice* stealVoice(K7Voice* voice, float* out) override;

    /// The owned tremolo (tests).
    VintageTremolo& tremolo() { return *m_tremolo; }

protected:
    bool render(const Block& block) override;
    void applyParameter(int index, float x) override;
    const qvParameterType* currentType(int index) const override;

private:
    struct NoteStart
    {
        int note;
        int velocity;
        float pan;
        float decay;
        float brightness;
    };
    void start(const NoteStart& s);
    void releaseNote(int note, bool all);
    void setBend(const uint8_t* event);
    void fillNoise(int frames, int columns);
    template <bool Bell, bool Noise>
    bool renderVoice(EPianoVoice& v, float* left, float* right, int frames, int column);
    bool fadeVoice(EPianoVoice& v, float* left, float* right, int frames);
    void renderPiece(float* left, float* right, int frames);
    void setBellGains();

    std::unique_ptr<VintageTremolo> m_tremolo;
    K7Relaxed<float> m_peakMultiplier{1.0f};
    K7Relaxed<float> m_releaseMultiplier{1.0f};
    K7Relaxed<float> m_bellDryGain{0.0f};
    K7Relaxed<float> m_bellPickupGain{0.0f};
    K7Relaxed<float> m_bellMultiplier{1.0f};
    K7Relaxed<float> m_noiseGain{0.0f};
    K7Relaxed<float> m_noiseMultiplier{1.0f};
    K7Relaxed<int> m_polyphony{13};
    int m_appliedPolyphony = 0;
    float m_bend = 1.0f;
    float m_stolenMultiplier = 0.0f;
    float m_levelMeter = 0.0f;
    int m_column = 0;
    K7Rand15 m_random;
    std::unique_ptr<float[]> m_noise;
    int32_t m_displayInfo[5] = {2, 2, 1, 1, 5};
    int32_t m_displayValue = 0;
};
