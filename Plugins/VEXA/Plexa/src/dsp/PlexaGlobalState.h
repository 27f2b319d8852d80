#pragma once
// What the engine derives from its global parameters (group 0): the values
// the render loop, the MIDI input and the elements read. Recomputed on every
// set of a global (QVPlexa::applyGlobal); setSampleRate sets every global
// again.
//
// Audio thread only.

#include "PlexaLfo.h"

#include <cstdint>

/// The global parameters the engine addresses by meaning (indexes of group
/// 0).
namespace PlexaGlobal {
enum : int {
    PatchMute = 0,
    EcoOverride = 1,
    GlideOverride = 3,
    Knob1 = 14,
    Knob2 = 15,
    ArpFirst = 17,
    ArpMode = 19,
    PhraseBank = 26,
    PhraseNumber = 27,
    ArpScaleKey = 33,
    ArpLast = 33,
    KeyLow = 49,
    KeyHigh = 50,
    KeyFade = 51,
    VelocityLow = 52,
    VelocityHigh = 53,
    VelocityFade = 54,
    Transpose = 55,
    FineTune = 56,
    PolyMonoOverride = 57,
    Polyphony = 58,
    Level = 59,
    Pan = 60,
    MainOutput = 61,
    EffectMode = 62,
    FirstSend = 63,
    LastSend = 66,
    Volume = 67,
    ControllerModel = 68,
    SustainDamping = 69,
    LfoRouting = 70,
    Model2Source = 71,
    DrawbarModel = 72,
    BendUp = 73,
    BendDown = 74,
    SustainMode = 75,
    TuningBankA = 76,
    TuningNumberA = 77,
    TuningRootA = 78,
    TuningBankB = 80,
    TuningNumberB = 81,
    TuningRootB = 82,
    TuningAmountB = 83,
    Quality = 84,
    Lfo1Wave = 85,
    Lfo1Sync = 86,
    Lfo1Rate = 87,
    Lfo1Phase = 88,
    Lfo2Wave = 89,
    Lfo2Sync = 90,
    Lfo2Rate = 91,
    Lfo2Phase = 92,
    Lfo1Depth = 93,
    Lfo2Depth = 94,
    Lfo1Delay = 95,
    Lfo2Delay = 96,
    Knob3 = 103,
    Knob4 = 105,
    Knob5 = 107,
    Knob6 = 109,
    FirstPatchOffset = 126,
    LastPatchOffset = 135,
    GlideOffset = 148,
    MonoModeOverride = 152,
    SecondFineTune = 153,
    FirstStep = 172,
    LastStep = 251,
    Count = 252,
};
} // namespace PlexaGlobal

/// The element context block: floats the engine writes and every element
/// reads (the element holds a pointer to it).
namespace PlexaContext {
enum : int {
    PatchOffsets = 0,        // 0..14: patch offset of knob destination 0..14
    KnobContributions = 15,  // 15..29: knob contribution of destination 0..14
    PolyMonoOverride = 30,   // global 57 as stored
    EcoOverride = 31,        // global 1 as stored
    Expression = 32,         // controller 11 as v² + 1e-8
    TempoRatio = 33,         // 120 / tempo
    Tempo = 34,
    BeatsPerSample = 35,
    Lfo3FollowsRate = 36,    // 1.0 when global 70 has bit 4
    SharedValuesOff = 37,
    MonoPitch = 38,
    RotaryHorn = 39,
    Model2Source = 40,       // global 71 - 0.375
    SampleSet = 41,
    StructureChanged = 42,
    Controller130 = 43,
    Size = 44,
};
} // namespace PlexaContext

/// Knob destinations (what a performance knob moves), 0..14.
enum class PlexaDestination : int {
    None = -1,
    Wave = 0,
    LfoRate = 1,
    Cutoff = 2,
    Resonance = 3,
    FilterEnvelope = 4,
    FilterAttack = 5,
    FilterDecay = 6,
    Attack = 7,
    Decay = 8,
    Release = 9,
    Start = 10,
    Glide = 11,
    RotarySpeakers = 12,
    Sustain = 13,
    FilterSustain = 14,
};
constexpr int PlexaDestinationCount = 15;

/// One of the six performance knobs: the globals that hold its value, its
/// offset and scale, its destination and the flag that lets the mod wheel
/// drive it.
struct PlexaKnob
{
    int value;
    int offset;
    int scale;
    int destination;
    int modWheelFlag;
};
constexpr PlexaKnob kPlexaKnobs[6] = {
    {14, 113, 114, 112, 4},   {15, 116, 117, 115, 5},   {103, 119, 120, 118, 104},
    {105, 139, 140, 138, 106}, {107, 142, 143, 141, 108}, {109, 124, 125, 123, 110},
};

/// One of the two patch-wide LFOs: what the globals set up and the LFO
/// itself, which the render advances once per control tick.
struct PlexaGlobalLfo
{
    int wave = 0;
    int sync = 0;
    /// Phase advance per 32-frame control tick (the phase runs 0..2 per
    /// cycle).
    float rate = 0.0f;
    /// Cycles per beat, and the rate per beat per minute it gives.
    float beatValue = 1.0f;
    float tempoFactor = 0.0f;
    float startPhase = 0.0f;
    float depth = 1.0f;
    float delaySeconds = 0.0f;
    PlexaLfo lfo;
    /// Set when a change asks the LFO to start again at the next block,
    /// from `restartPhase` (0..1 of a cycle; below 0 a random phase).
    bool restart = false;
    float restartPhase = 0.0f;
};

struct PlexaGlobalState
{
    bool patchMute = false;
    int ecoOverride = 0;
    int glideOverride = 0;
    int transpose = 0;
    /// Semitones: the two fine-tune globals and the content's tune.
    float fineTune = 0.0f;
    int polyMonoOverride = 0;
    int polyphony = 1;
    /// 8 × level² × volume².
    float volume = 0.0f;
    float pan = 0.5f;
    /// 0 = nowhere, else the output pair the patch mix goes to.
    int mainOutput = 0;
    bool patchEffects = false;
    float sendLevel[4] = {};
    int controllerModel = -1;
    int sustainDamping = 0;
    int lfoRouting = 0;
    int bendRange[2] = {};
    int tuningRoot[2] = {};
    float tuningAmountB = 0.0f;
    int monoModeOverride = 0;
    /// Knob k: its result (value - offset) × scale and its destination.
    float knobResult[6] = {};
    int knobDestination[6] = {-1, -1, -1, -1, -1, -1};
    PlexaGlobalLfo lfo[2];
    int16_t keyGate[128] = {};
    int16_t velocityCurve[128] = {};
};
