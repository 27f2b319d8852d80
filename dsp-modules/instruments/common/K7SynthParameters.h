#pragma once
// The 192 parameters every synth module shares, by their place in the synth
// block (the index within the block; a module with n parameters of its own
// before the block finds parameter rel at n + rel).

#include "K7Engine/ParameterDescriptor.h"

class qvParameterType;

namespace K7SynthParameter {

enum Index : int {
    MidiMute = 0,
    KeyLow, KeyLowFade, KeyHigh, KeyHighFade,
    VelLow, VelLowFade, VelHigh, VelHighFade,
    Mono = 9, MonoMode, Legato, KeyPoly, MaxPoly, Priority,
    UnisonVoices = 15, UnisonDetune, UnisonPan,
    DelaySync = 18, Delay,
    Octave = 20, Semitones, Cents, PitchKeytrack, PitchBend,
    GlideMode = 25, GlideTime,
    FilterMode = 27, Cutoff, Resonance, FilterKeytrack, FilterRootKey, FilterVelSens,
    FilterEnvDepth = 33, FilterEnvInvert, FiltEnvOn,
    /// 22 rows, in EnvelopeParams' index order 0 ... 21.
    FilterEnvelope = 36,
    Level = 58, Pan,
    /// 22 rows, as the filter envelope's.
    AmpEnvelope = 60,
    Redamper = 82, Overlap, OneShot, OneShotAbove,
    /// 10 rows each, in ModulatorParams' index order.
    Lfo3 = 86,
    Lfo4 = 96,
    /// 16 rows of five (K7ModMatrix's parameters 0 ... 79).
    Matrix = 106,
    Mod3Name = 186, Mod3Data, Mod4Name, Mod4Data, FiltEnvName, AmpEnvName,
    Count = 192,
    /// The text and data rows at the end are not automatable.
    AutomatableCount = 186,
    EnvelopeRows = 22,
    LfoRows = 10,
};

/// The row of the synth block at rel (its index field is rel); null
/// outside. Every row keeps the type it shows at rest: the time and curve
/// rows whose type follows other settings are switched per instance by the
/// synth.
const ParameterDescriptor* row(int rel);

/// The types the synth switches rows to.
const qvParameterType& curvePercent();
const qvParameterType& reversedCurvePercent();

} // namespace K7SynthParameter
