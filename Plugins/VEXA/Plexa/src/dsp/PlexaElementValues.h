#pragma once
// What an element derives from its parameters for the engine and its voices:
// the values a voice copies at note-on and while it sounds, in the units the
// voice uses (pitch and cutoff as natural-log values, times in seconds or
// control ticks, levels as factors).
//
// Written by the element on the audio thread only (QVPlexaElement::
// applyParameter); read there by the engine and the voices. `changes` counts
// every change of a value that sounding voices copy, so a voice re-reads
// them when it differs from the count it saw.

#include <cstdint>

/// The values of one exponential envelope: the filter envelope (3) or the
/// amplitude envelope (4).
struct PlexaEnvelopeValues
{
    float attack = 0.0f;              // seconds
    float decay = 0.0f;               // seconds
    float sustain = 1e-8f;            // fraction of the peak, 1e-8..0.99
    /// Seconds to fade from the sustain to the peak (positive) or to 0
    /// (negative); 0 holds.
    float fade = 0.0f;
    float release = 0.0f;             // seconds
    float decayCurve = 0.0f;          // how far below the sustain the decay aims
    float velocityToAttack = 0.0f;    // exponent per velocity position
    float velocityToDecay = 0.0f;
    float velocityToRelease = 0.0f;
    float decayKeytrack = 0.0f;       // exponent per unit of key pitch
    float releaseKeytrack = 0.0f;
    /// Seconds added to the attack when a legato note restarts it.
    float legatoAttack = 0.0f;
    float velocityToLevel = 0.0f;
};

/// The Effect kind's values besides its effect.
struct PlexaEffectValues
{
    /// 0 off, 1 split, n >= 2 the output n - 2 above the main pair.
    int auxOut = 0;
    float sendLevel[4] = {};
};

struct PlexaDrawbarValues
{
    int percussionTrigger = 0;        // 0 normal, 1 + velocity, 2 mono, 3 poly
    bool percussion = false;
    float percussionLevel = 4000.0f;  // drawbar weight units
    float percussionDecay = 1.0f;     // factor per sample
    int percussionHarmonic = 0;       // 0 second, 1 third
    /// Target weights in lane order: 16', 8', 4', 2', 1', 5 1/3', 2 2/3',
    /// 1 1/3', 1 3/5'.
    float weight[9] = {};
    float keyClick = 0.0f;
    int clickLength = 0;              // samples
    float offClick = 0.0f;
};

struct PlexaSampleValues
{
    int role = 0;
    bool forceMono = false;
    /// Drum selection or formant shift in semitones; 12 selects "All" drums.
    int shift = 0;
    float velocitySpread = 0.0f;      // key shift per velocity step ("Velocity")
    float randomSpread = 0.0f;        // key shift per random step ("Random")
    float legatoStart = 0.0f;
    int velocityOffset = 0;
    float velocityScale = 1.0f;
    float velocityRandom = 0.0f;
};

/// Wavetable and Analog share the first oscillator's tuning, the aliasing
/// limit and the extra oscillator's mode and mix.
struct PlexaOscillatorValues
{
    bool sync = false;
    int semitones = 0;
    float cents = 0.0f;               // semitones
    float ratio = 1.0f;
    int aliasingLimit = 0;            // 16-bit
    int extraMode = 0;                // Wavetable "Osc2 Wave", Analog "Osc3 Wave"
    float extraMix = 1e-8f;
};

struct PlexaFmOperatorValues
{
    float coarse = 0.0f;
    float fine = 0.0f;
    float depth = 0.0f;
    float velocitySensitivity = 0.0f;
    float lowScale = 0.0f;
    float breakpoint = 0.0f;          // key number
    float highScale = 0.0f;
};

struct PlexaFmValues
{
    PlexaFmOperatorValues op[2];
    float thruMix = 0.0f;
    float keytrack = 1.0f;            // operator 2
    float envelopeRate = 1.0f;        // smoothing factor per control tick
    float envelopeLevel = 0.0f;
    float carrierFrequency = -1.0f;   // Hz, -1 off
};

struct PlexaAnalogValues
{
    bool ladder = false;
    float phaseSign = 1.0f;
    int mode = 0;                     // "Wave"
    float highpass = 0.0f;            // coefficient
    float osc1Mix = 1e-8f;
    float minimumPulseWidth = 0.001f;
    int osc2Semitones = 0;
    float osc2Cents = 0.0f;
    float osc2Ratio = 1.0f;
    int osc2Mode = 0;
    float sub = 1e-8f;
    float noise = 0.0f;
    float osc3FilterModulation = 0.0f;
    float osc2Mix = 1e-8f;
    float filterDistortion = 0.0f;
};

struct PlexaElementValues
{
    /// Counts changes of the values sounding voices copy.
    uint32_t changes = 0;

    int triggerCondition = 0;
    int muteCondition = 0;
    int monoMode = 0;
    int maxVoices = 1;
    bool envelopeResume = false;
    int unisonVoices = 0;             // extra voices
    float unisonSpread = 0.0f;
    float unisonDetune = 0.0f;        // natural-log pitch
    float unisonPan = 0.0f;
    int noteDelayMode = 0;            // 0 off, 1 time, 2 tempo, 3 note off
    float delayTime = 0.0f;           // raw
    float velocityToDelay = 0.0f;
    float randomDelay = 0.0f;
    float start = 0.0f;
    float velocityToStart = 0.0f;
    float randomStart = 0.0f;
    int octave = 0;                   // semitones
    int semitones = 0;
    float cents = 0.0f;               // semitones
    /// (octave + semitones + cents) in natural-log pitch.
    float pitchOffset = 0.0f;
    float pitchKeytrack = 1.0f;
    float randomPitch = 0.0f;         // natural-log pitch
    bool receivePitchBend = true;
    int glideMode = 0;
    bool glideResume = false;
    float glideCoefficient = 1.0f;
    float velocityToGlide = 0.0f;
    float attackBend = 0.0f;
    float velocityToBend = 0.0f;
    float releaseBend = 0.0f;
    int legatoRetrigger = 0;
    int releaseRetrigger = 0;
    int lfoWave = 0;
    int lfoSync = 0;
    float lfoFreeRate = 0.0f;         // phase per control tick
    float lfoTempoFactor = 0.0f;      // phase per control tick per beat per minute
    float lfoPhase = 0.0f;
    float lfoDepth = 1.0f;
    float lfoDelay = 0.0f;            // seconds
    /// Envelope 1: levels at its start, after times 1, 2, 3 (the sustain)
    /// and after the release; times in control ticks.
    float envelopeLevel[5] = {};
    float envelopeTime[4] = {};
    float oscillatorA = 0.0f;
    float keyToOscillatorA = 0.0f;
    float velocityToOscillatorA = 0.0f;
    float randomOscillatorA = 0.0f;
    float oscillatorB = 0.0f;
    int filterType = 0;
    float resonance = 0.0f;
    float velocityToResonance = 0.0f;
    /// Natural-log cutoff relative to the rate: 0.1 of the parameter is an
    /// octave.
    float cutoff = 0.0f;
    float cutoffKeytrack = 0.0f;
    float cutoffVelocity = 0.0f;
    float randomCutoff = 0.0f;
    float filterEnvelopeAmount = 0.0f;
    PlexaEnvelopeValues filterEnvelope;
    PlexaEnvelopeValues amplitudeEnvelope;
    float tempoToRates = 0.0f;
    float muteFade = 0.0f;            // seconds
    float noteOnClick = 0.0f;
    bool receiveVelocity = true;
    float level = 0.5f;               // before the expression factor
    float pan = 0.5f;
    float panKeytrack = 0.0f;
    float randomPan = 0.0f;
    float alternatingPan = 0.0f;
    int priority = 1;
    bool receiveAftertouch = true;
    int undampedFrom = 128;           // 128: none
    bool receiveModWheel = true;
    int sampleContentKind = 2;

    PlexaEffectValues effect;
    PlexaDrawbarValues drawbar;
    PlexaSampleValues sample;
    PlexaOscillatorValues oscillator;
    PlexaFmValues fm;
    PlexaAnalogValues analog;
};
