#pragma once
// The parameter types of the spectral and granular effects (frequency
// shifter, grain cloud, beat cutter, spectral gate). Each is one
// process-wide object built by static initialisation from constants only
// and never changed; the descriptor tables point at them.

#include "K7Engine/qvParameterType.h"

#include "dynamics/DynamicsParameterTypes.h"

extern const qvParameterTypePercent spcPercentType; // "%.0f"
extern const qvParameterTypeOnOff spcOnOffType;

// FrequencyShifter.
extern const qvParameterTypeString spcShiftModeType;  // "Up|Down|Up & Down|Stereo"
extern const qvParameterTypeExp spcShiftFreqType;     // 0.01 ... 10000 Hz

// GrainCloud.
extern const qvParameterTypeExp spcGrainRateType;        // 1 ... 100 Hz
extern const qvParameterTypeSquared spcGrainLengthType;  // 0 ... 800 %
extern const qvParameterTypeString spcGrainDirectionType; // "Forwards|Reverse|Alternating|Random"
extern const qvParameterTypeFloat spcSemitoneType;       // -12 ... +12 semi
extern const qvParameterTypeSquared spcRandomPitchType;  // 0 ... 100 %
extern const qvParameterTypeString spcPitchQuantizeType;
extern const qvParameterTypeSquared spcDelay4000Type;    // 0 ... 4000 ms
extern const qvParameterTypeSquared spcDelay2000Type;    // 0 ... 2000 ms
extern const qvParameterTypeExp spcLowCutType;           // 20 ... 1000 Hz
extern const qvParameterTypeExp spcHighCutType;          // 1000 ... 20000 Hz

// BeatCutter.
extern const qvParameterTypeString spcCutSpeedType;  // "1/8 note|1/16 note|1/8 triplet|1/16 triplet"
extern const qvParameterTypeSquared spcProbabilityType; // 0 ... 100 %
extern const qvParameterTypeString spcScratchTypeType; // "1|2|3|4|5|6|Random|Oct Up|Oct Down"
/// Freeze period, 68 ms at 0 down to 2 ms at 1.
extern const qvParameterTypeFloatDownward spcFreezeRateType;

// Spectral.
extern const qvParameterTypeExp spcBandType;   // 20 ... 20000 Hz
extern const qvParameterTypeFloat spcLevelType; // -100 ... 0 dB
extern const qvParameterTypeExp spcTimeType;   // 0.01 ... 10 s
