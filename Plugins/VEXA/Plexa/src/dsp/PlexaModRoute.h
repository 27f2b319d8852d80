#pragma once
// Modulation routes: an element's 16 route rows, compiled into the words a
// voice runs, and the route a voice runs once per control tick.
//
// A row names a source, a modulating function or a second (scaling)
// source, a parameter, a destination and a depth. Compiling turns it into an
// operation with its parameter p, amount and starting state; binding at
// note-on points the route at the voice's and the engine's words
// (QVPlexa::bindRoutes). Operation 0 (a plain, optionally scaled route) is
// so common that the voice applies it inline; ModRoute::apply runs the
// others.
//
// Audio thread: the element compiles on it, the voice applies on it.

#include <cstdint>

class K7Rand15;

namespace PlexaRoute {

/// Route source codes (the Src column, and the Mod column's scaling
/// sources).
enum Source : int {
    None = 0,
    Constant = 1,
    Random = 2,
    Velocity = 3,
    Key = 4,
    Pitch = 5,
    ModWheel = 6,
    Aftertouch = 7,
    PitchBend = 8,
    Breath = 9,
    Wheel3 = 10,
    Foot = 11,
    SustainPedal = 12,
    SoftPedal = 13,
    Knob1 = 14,
    Knob6 = 19,
    Scale2 = 20,
    Sequence1 = 21,
    Sequence2 = 22,
    Lfo1 = 23,
    Lfo2 = 24,
    Lfo3 = 25,
    ModEnvelope = 26,
    FilterEnvelope = 27,
    AmpEnvelope = 28,
    /// Row 1's output; rows 1 to 15 follow.
    FirstRow = 29,
    LastRow = 43,
    /// Named "Row 16" but reading 0: its code is also the Mod column's
    /// "Drift" function, so it cannot name a row.
    Row16 = 44,
    NoteOnBend = 59,
    NoteOnModWheel = 60,
    NoteOnKnob6 = 61,
    /// Codes are trunc(71.9 x): 0..71.
    CodeCount = 72,
};

/// Mod column codes 29..57 select a function, operation code - 28.
enum Function : int {
    FirstFunction = 29,
    Add = 29,
    Multiply = 30,
    Drive = 31,
    ClipAbove = 32,
    ClipBelow = 33,
    Curve = 36,
    Sine = 37,
    Exp = 38,
    Quantise1 = 41,
    Quantise2 = 42,
    SampleHold = 43,
    Drift = 44,
    SineAmp = 45,
    SineFreq = 46,
    LinearRamp = 47,
    GateEnvelope = 52,
    LogLag = 53,
    LinearLag = 54,
    PeakHold = 55,
    DiffHold = 56,
    CrossFade = 57,
    LastFunction = 57,
    /// Named nowhere: a row with it contributes nothing.
    Unnamed = 58,
};

/// Destination codes (the Dest column), also the index of the voice's
/// modulation word they write.
enum Destination : int {
    Scratch = 0,
    DestPitch = 1,
    OscillatorA = 2,
    Cutoff = 3,
    Resonance = 4,
    Amplitude = 5,
    Pan = 6,
    Lfo3Rate = 7,
    Envelope1Rate = 8,
    OscillatorB = 9,
    Lfo3Depth = 10,
    DestinationCount = 16,
};

/// Operations a route runs.
enum Operation : int {
    Plain = 0,
    /// 1..29: the functions Add .. X-Fade.
    LastFunctionOperation = 29,
    /// A row whose function has no operation: it adds nothing.
    Nothing = 30,
    BelowParameter = 97,  // min(0, x - p)
    AboveParameter = 98,  // max(0, x - p)
    /// Multiply the destination by 1 + output: scaled and unipolar forms.
    ScaledGain = 99,
    UnipolarGain = 100,
    /// 119..124: the fading-out forms of the ramps and envelopes 19..24.
    FadeOutOffset = 100,
};

} // namespace PlexaRoute

/// One route row of an element as its parameters set it, with the words
/// compiled from it.
struct PlexaRouteRow
{
    int source = 0;
    int mod = 0;
    /// The Param column as -1..1.
    float a = 0.0f;
    int destination = 0;
    float depth = 0.0f;

    int operation = 0;
    float p = 0.0f;
    float amount = 0.0f;
    float state = 0.0f;

    /// Compiles the row for control ticks of `tickPeriod` seconds.
    void compile(float tickPeriod);
    /// Whether the row names a source or a function (counts for the route
    /// count).
    bool used() const { return source != 0 || mod != 0; }
};

/// One route of a voice, bound at note-on.
struct ModRoute
{
    const float* source;
    float p;
    float amount;
    const float* scale;
    /// The route's last output; stateful operations keep their memory here.
    float output;
    float* destination;
    float state;
    int operation;

    /// Reads nothing, writes nowhere: sources at `zero`, the destination at
    /// `scratch`.
    void reset(const float* zero, float* scratch);
    /// Takes a row's compiled words; the memory starts again.
    void load(const PlexaRouteRow& row);
    /// Runs one tick of the route, whatever its operation.
    void run(K7Rand15& random)
    {
        if (operation == PlexaRoute::Plain) {
            output = (*scale * amount + p) * *source;
            *destination += output;
        } else {
            apply(random);
        }
    }
    /// Runs operations 1 and above.
    void apply(K7Rand15& random);
};
