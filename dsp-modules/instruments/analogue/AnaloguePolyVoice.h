#pragma once
// One sounding note of the analogue polysynth, in a record of the engine's
// voice pool: two oscillators (single or quad, fixed at the note's start), a
// mixer with ring modulation and drive, a four-stage low-pass cascade of
// variable slope into a resonance stage, two ADSR envelopes, the
// three-segment modulation envelope (Env 3), two LFOs with depth fades,
// glide, an amplitude stage with a soft shaper, a DC blocker, optional
// doubling through a delay ring and a mid/side output.
//
// Two rates: a control tick every millisecond recomputes envelopes, LFOs,
// modulation, pitches, shapes, levels and filter coefficients (oscillator
// increments every second tick); per sample run audio-rate modulation, the
// oscillators and the audio chain, with the tick's values ramped or held.
//
// The doubling ring (10000 samples) is not part of the record: a voice
// borrows one of the module's rings at its start and gives it back when it
// is freed, and a voice that finds none plays undoubled.
//
// Audio thread only; the record is plain data (trivially destructible).

#include "analogue/AnalogueOscillators.h"

#include "K7Dsp/ClipStage.h"
#include "K7Engine/K7VoiceManager.h"

#include <cstdint>

class AnaloguePoly;
struct K7NoteHead;

/// The note's expression values: 0.5, 1, 1 for a plain note.
struct AnalogueExpression
{
    float pan = 0.5f;
    float filter = 1.0f;
    float decay = 1.0f;
};

struct AnaloguePolyVoice : K7Voice
{
    enum State : int32_t { Stopped = 0, Released = 1, Playing = 4 };
    static constexpr int RingLength = 10000;
    /// Accumulator slots of the modulation sources.
    enum Slot : int32_t {
        SlotNone = 0,
        SlotPitch = 1,
        SlotOsc1Shape = 2,
        SlotOsc2Shape = 3,
        SlotOsc1Pitch = 4,
        SlotOsc2Pitch = 5,
        SlotFilter = 6,
        SlotQuadDetune = 7,
        SlotLevel = 8,
        SlotPan = 9,
        SlotCount = 10
    };
    /// Env 3's slots.
    enum Env3Slot : int32_t {
        E3Pitch,
        E3Osc2Pitch,
        E3Lfo1Rate,
        E3Lfo2Rate,
        E3QuadDetune,
        E3Osc1Shape,
        E3Osc2Shape,
        E3Osc1Volume,
        E3Osc2Volume,
        E3RingVolume,
        E3SlotCount
    };

    /// Sets the voice up for a note (after the pool gave it); glideFrom is
    /// the key the pitch glides from, or negative for none.
    void start(AnaloguePoly& module, const K7NoteHead& note, const AnalogueExpression& expression, int glideFrom);
    /// One-voice legato: a new note without a new attack.
    void retrigger(AnaloguePoly& module, const K7NoteHead& note);
    /// Note-off: the envelopes release.
    void release();
    /// A cut: the voice fades from its last output sample.
    void stop(float fastFade);
    /// The synced LFOs take the module clock's phase.
    void resyncLfos(const AnaloguePoly& module);
    /// Adds the voice into both channels; false once it is silent.
    bool render(AnaloguePoly& module, float* left, float* right, int frames);

    float firstLevel() const override { return lastLeft; }
    float secondLevel() const override { return lastRight; }

    // identity and timing
    int32_t note = 0;
    int32_t key = 0;
    int32_t age = 0;
    bool firstTick = true;
    int32_t samplesPerTick = 44;
    float tickFactor = 1.0f / 44.0f;
    int32_t tickCountdown = 1;
    int32_t oscCountdown = 1;
    float rampFactor = 0.2f / 44.0f;

    // pitch and expression
    float targetPitch = 0.0f;
    float currentPitch = 0.0f;
    float bend = 0.0f;
    float pitchFactor = 1.0f;
    float filterOffset = 0.0f;
    float eventPan = 0.5f;
    float decayMultiplier = 1.0f;
    float decayFactor = 1.0f;
    float eventLevel = 1.0f;
    float velocityOffset = 0.0f;
    float velocityCurve = 1.0f;

    struct Envelope
    {
        float value = 0.0f;
        float peak = 1.0f;
        float target = 1.5f;
        /// 0 attack, 1 decay, 2 release: which of the module's factors runs.
        int32_t stage = 0;
    };
    Envelope env[2];

    float env3 = 0.0f;
    int32_t env3Stage = 0;
    float env3Phase = 0.0f;
    float env3AtRelease = 0.0f;
    float env3Slots[E3SlotCount] = {};
    int32_t env3Destination = 0;

    struct Lfo
    {
        float phase = 0.0f;
        float output = 0.0f;
        float fade = 1.0f;
        float fadeStep = 0.0f;
        float fadeTarget = 1.0f;
        bool fading = false;
        bool synced = false;
        bool drift = false;
        int32_t driftLeft = 0;
        int32_t driftSteps = 20;
        float driftTarget = 0.5f;
        float driftPrevious = 0.5f;
        float driftCounter = 0.0f;
    };
    Lfo lfo[2];
    float slots[SlotCount] = {};
    float tickPan = 0.5f;

    // smoothed copies of the module's values
    float osc1ShapeCopy = 0.0f;
    float osc2ShapeCopy = 0.0f;
    float osc1EnvShapeCopy = 0.0f;
    float osc2EnvShapeCopy = 0.0f;
    float osc1PitchCopy = 0.0f;
    float osc2PitchCopy = 0.0f;
    float lfo1DepthCopy = 0.0f;
    float mod1DepthCopy = 0.0f;
    float mod2DepthCopy = 0.0f;
    float audioRateDepth = 0.0f;
    float cutoffCopy = 0.0f;
    float filterEnvelopeCopy = 0.0f;
    float keytrackCopy = 0.0f;
    float slopeCopy = 4.0f;
    float driveGainCopy = 0.0f;
    float driveOffsetCopy = 0.0f;
    float ampShapeCopy = 0.0f;
    float ampLevelCopy = 0.0f;
    float widthCopy = 0.7f;
    float shaperK = 2.0833333f;
    float shaperB = 0.0979167f;

    // oscillators
    bool osc1Quad = false;
    bool osc2Quad = false;
    bool osc2Low = false;
    float tickIncrement1[4] = {};
    float tickIncrement2[4] = {};
    float increment1[4] = {};
    float increment2[4] = {};
    float osc1TickShape = 0.0f;
    float previousSource = 0.0f;
    float lastSource = 0.0f;
    AnalogueOscillator osc1;
    AnalogueQuadOscillator osc1x4;
    AnalogueSyncOscillator osc2;
    AnalogueQuadSyncOscillator osc2x4;

    // mixer
    float level[3] = {};
    float levelStep[3] = {};
    float mixLowpass = 0.0f;
    float mixFactor = 0.0f;
    SignedGain drive;

    // filter
    float kTarget = 0.0f;
    float k = 0.0f;
    float kStep = 0.0f;
    float kLimit = 1.0f;
    float resonance = 1.0f;
    float inputGain = 0.0f;
    float c2Target = 1.0f;
    float c2 = 1.0f;
    float c2Step = 0.0f;
    float stage[4] = {};
    float band = 0.0f;
    float low = 0.0f;

    // amp
    float amp = 0.0f;
    float ampTarget = 0.0f;
    float ampStep = 0.0f;
    float shaperLowpass = 0.0f;
    float shaperFactor = 0.0f;
    SignedGain shaper;
    float dc = 0.0f;
    float dcFactor = 0.0f;

    // doubling
    bool doubling = false;
    /// The borrowed ring: its guard slot, then RingLength samples; null
    /// while undoubled.
    float* ring = nullptr;
    int32_t ringSlot = -1;
    int32_t writeIndex = 0;
    float readHead = 0.0f;
    float secondHead = 0.0f;
    bool crossfading = false;
    float fade = 0.0f;
    float fadeStep = 0.0f;
    float window = 1000.0f;
    float jump = 500.0f;
    float readRate = 1.0f;

    // output
    float lastLeft = 0.0f;
    float lastRight = 0.0f;
    float fastFade = 1.0f;

private:
    void controlTick(AnaloguePoly& module);
    void setDoublingWindow(const AnaloguePoly& module, const K7NoteHead& note);
    void setAmpLevel(const AnaloguePoly& module);
    void startLfo(const AnaloguePoly& module, int which);
    /// The shaper's cubic and offset from the amp shape copy.
    void setShaper();
    /// The synced note length (beats) of a rate knob value.
    static float noteLengthAt(float r);
    float delayed(float position) const;
    bool renderStopped(float* left, float* right, int frames);
};

static_assert(sizeof(AnaloguePolyVoice) <= K7VoiceRecordSize, "the voice fits a pool record");
