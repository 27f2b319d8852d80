#pragma once
// The static parameter types shared by the engine's own modules: the
// instance, the patch, the MIDI tracker, the filter group, the synth modules'
// shared table, the patch modulators and the modulation matrix. Each effect or
// instrument module builds its own types next to its table in the same way.
//
// Tables store only the addresses, so rows in other translation units may
// point at these before they are constructed.

#include "K7Engine/qvParameterType.h"

namespace k7types {

// Instance
extern const qvParameterTypeInt masterTranspose;     // -24..24 semi (also the patch's)
extern const qvParameterTypeInt maxPolyphony;        // 32..1024
extern const qvParameterTypeInt knobDefaultCC;       // 0..119
extern const qvParameterTypeString octaveDisplay;    // "60|C3|C4"
extern const qvParameterTypeFloat maxCPUUsage;       // 20..90 %

// Levels and common controls
extern const qvParameterTypedB level12dB;            // max +12 dB, "-Inf" below -100
extern const qvParameterTypedB level6dB;             // max +6 dB, "-Inf" below -100
extern const qvParameterTypeOnOff onOff;
extern const qvParameterTypePercent percent;         // 0..100 %, "%.0f"
extern const qvParameterTypeFloat bipolarPercent;    // -100..100 %, "%+.0f"
extern const qvParameterTypeFloat percent200;        // 0..200 %
extern const qvParameterTypeInt octave;              // -4..4 oct
extern const qvParameterTypeInt semitones12;         // -12..12 semi
extern const qvParameterTypeFloat fineTune;          // -100..100 cents, "%+.1f"
extern const qvParameterTypePan pan;                 // L 100 .. R 100
extern const qvParameterTypeNote note;               // 0..127, "%s%d"
extern const qvParameterTypeInt velocity;            // 1..127
extern const qvParameterTypeInt fade127;             // 0..127: key and velocity fades

// Patch
extern const qvParameterTypeOff123 midiChannel;      // OMNI, 1..16
extern const qvParameterTypeString midiBus;          // A..H, FX
extern const qvParameterTypeInt bendRange;           // 0..24
extern const qvParameterTypeString liveTranspose;    // "-12  (C)" .. "+12  (C)"
extern const qvParameterTypeOff123 maxPoly;          // Any, 1..256
extern const qvParameterTypeString priority;         // Low|Normal|High
extern const qvParameterTypeString monoMode;         // -|Poly|Mono
extern const qvParameterTypeString glideMode;        // -|Off|Legato|On
extern const qvParameterTypePower glideTime;         // 0..1000 %, exponent log2(10)
extern const qvParameterTypeString modDestination;   // Mod1Dest, Mod2Dest
extern const qvParameterTypeInt currentKeyswitch;    // -1..31
extern const qvParameterTypeString editDisplay;      // Value|Percent|Bipolar
extern const qvParameterTypeInt muteGroupPoly;       // 1..32
extern const qvParameterTypeString automationChannel; // -|A..P
extern const qvParameterTypeString uiGroup;          // A..H
extern const qvParameterTypeString auxEffectPatch;   // -|Master|Send 1..4
extern const qvParameterTypeString filterMode;       // SFFiltMode
extern const qvParameterTypeString patchOutputBus;   // None|Out 1..Out 32
extern const qvParameterTypeString groupOutputBus;   // Patch|Out 1..Out 32

// Modulators and modulation matrix
extern const qvParameterTypeString modMode;          // Ramp|Step
extern const qvParameterTypeString modSyncRate;      // 8/4 .. 16, rate when synchronised
extern const qvParameterTypeString modTrigger;       // Off|1st|On
extern const qvParameterTypeString modSource;        // ModSource1..16
extern const qvParameterTypeString modModifier;      // ModModifier1..16
extern const qvParameterTypeString modMatrixDestination; // ModDest1..16
extern const qvParameterTypeBiSquared pitchAmount;   // -12..12 semi, squared
extern const qvParameterTypeBiPercent modAmount;     // -100..100 %, "%+.1f"
extern const qvParameterTypeString modifierSetting;  // 1/2 .. 6/6
extern const qvParameterTypeSquared modFactor;       // 1..10 x
extern const qvParameterTypeInt modSteps;            // 2..32 steps

} // namespace k7types
