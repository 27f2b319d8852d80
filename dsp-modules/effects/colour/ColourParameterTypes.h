#pragma once
// The parameter types of the colouring effects: amp and drive, filters,
// lo-fi and enhancer, the rhythmic gain effects and the parametric EQs.
// Each is one process-wide object built by static initialisation from
// constants only and never changed; modules whose types are the same share
// one object.

#include "K7Engine/K7EffectParameterTypes.h"
#include "K7Engine/qvParameterType.h"

/// The step of a stepped value (0 for the first entry).
template <class Type>
inline int colourStep(const Type& type, float x)
{
    return type.toStep(x) - type.stepOffset();
}

extern const qvParameterTypePercent colPercentType;     // "%.0f"
extern const qvParameterTypeBiPercent colBiPercentType; // "%+.0f"
extern const qvParameterTypeOnOff colOnOffType;
/// Output level with "-Inf" under -100 dB, at most 0 dB ("%+.1f").
extern const qvParameterTypedB colOutputLevelType;
/// LFO rate, 0.01 ... 10 Hz with 1 Hz at the middle.
extern const qvParameterTypeLfoRate colLfoRateType;
/// Note values of a synced LFO, longest first.
extern const qvParameterTypeString colNoteValueType;
constexpr int colNoteValueCount = 16;
/// LFO cycles per beat of note-value step `step` (limited to the table).
double colCyclesPerBeat(int step);

// Distortion.
extern const qvParameterTypeString colDistortionModeType; // "Hard|Soft|Wrap"
extern const qvParameterTypeSquared colDistortionDriveType; // 0 ... 60 dB
extern const qvParameterTypeFloat colDistortionThresholdType; // -20 ... 0 dB FS
extern const qvParameterTypeExp colHighCutType;              // 1000 ... 20000 Hz

// TubeDrive.
extern const qvParameterTypeFloat colTubeHeadroomType; // -30 ... 0 dB

// AmpSimulator.
extern const qvParameterTypeFloat colAmpDriveType;   // 0 ... 11
extern const qvParameterTypeFloat colAmpToneType;    // -12 ... +12 dB
extern const qvParameterTypeExp colAmpMidFreqType;   // 250 ... 4000 Hz
extern const qvParameterTypeString colCabinetType;   // the eleven cabinets
extern const qvParameterTypeString colAmpModeType;   // "Mono|Stereo"

// VintageFilter.
extern const qvParameterTypeString colFilterModeType; // "LP24|LP18|LP12|BP|HP"
extern const qvParameterTypeExp colCutoffType;        // 20 ... 20000 Hz
extern const qvParameterTypeFloat colFatType;         // 0 ... 200 %
extern const qvParameterTypeExp colFilterTimeType;    // 0.01 ... 10 s

// FuzzWah.
extern const qvParameterTypeString colFuzzOrderType; // "Fuzz>Wah|Wah>Fuzz"
extern const qvParameterTypeFloat colFuzzDriveType;  // 0 ... 40 dB
/// 1000 ... 10000 Hz: FuzzWah's Tone and Enhancer's High Freq.
extern const qvParameterTypeExp colToneFreqType;
extern const qvParameterTypeExp colWahFreqType;        // 50 ... 4000 Hz
extern const qvParameterTypeString colWahModeType;     // "Lowpass|Bandpass|Highpass"
extern const qvParameterTypeString colWahModulationType; // "LFO|Env"

// Decimator.
extern const qvParameterTypeSquared colBitDepthType;     // 1 ... 16 bit
extern const qvParameterTypeFloat colClipType;           // 0 ... 40 dB
extern const qvParameterTypeExp colHoldRateType;         // 500 ... 50000 Hz
extern const qvParameterTypeExp colFilterFsType;         // 0.125 ... 2 Fs
extern const qvParameterTypeString colLfoWaveType;       // "Sine|Tri|Saw|Square|Morse|S&H|Random"
extern const qvParameterTypeExp colEnvelopeTimeType;     // 0.1 ... 10 s
extern const qvParameterTypeSquared colDcBiasType;       // 0.001 ... 0.5 lsb

// Vinyl.
extern const qvParameterTypeExp colVinylFreqType; // 50 ... 5000 Hz
extern const qvParameterTypeExp colVinylToneType; // 3500 ... 14000 Hz
extern const qvParameterTypeExp colVinylTimeType; // 0.01 ... 10 s

// Enhancer.
extern const qvParameterTypeFloat colEnhancerGainType;   // 0 ... 12 dB
extern const qvParameterTypeExp colEnhancerLowFreqType;  // 40 ... 640 Hz
extern const qvParameterTypeString colHarmonicPhaseType; // "+|-"

// Pumper.
extern const qvParameterTypeBiSquared colTriggerOffsetType; // -100 ... +100 ms
extern const qvParameterTypeString colPumperSpeedType;
/// Triggers per beat of Speed step `step` (limited to the table).
double colPumperTriggersPerBeat(int step);

// TranceGate.
extern const qvParameterTypeInt colPatternNumberType; // 1 ... 32
extern const qvParameterTypeString colPatternNameType; // the factory patterns' names
extern const qvParameterTypeString colGateRateType;
/// Steps per beat of Rate step `step` (limited to the table).
double colGateStepsPerBeat(int step);
extern const qvParameterTypeFloat colSwingType;        // 50 ... 66.7 %
extern const qvParameterTypeString colGateFilterType;  // "Off|LP|BP|HP|Phaser"
extern const qvParameterTypeString colLfoStepsType;
/// LFO steps of LFO Wave step `step`; 0 is random.
int colGateLfoSteps(int step);

// ParametricEQ and SurroundParametricEQ.
extern const qvParameterTypeString colSlopeType;    // "6 dB|12 dB|18 dB|24 dB"
extern const qvParameterTypeString colSwitchType;   // "Out|In"
extern const qvParameterTypeString colBandTypeType; // "Shelf|Bell"
extern const qvParameterTypeExp colLowCutFreqType;  // 20 ... 8000 Hz
extern const qvParameterTypeExp colLowFreqType;     // 20 ... 1000 Hz
extern const qvParameterTypeExp colLowMidFreqType;  // 40 ... 8000 Hz
extern const qvParameterTypeExp colHighMidFreqType; // 120 ... 16000 Hz
extern const qvParameterTypeExp colHighFreqType;    // 1200 ... 20000 Hz
extern const qvParameterTypeExp colHighCutFreqType; // 120 ... 20000 Hz
extern const qvParameterTypeCutBoost colShelfGainType; // +-12 dB
extern const qvParameterTypeCutBoost colBellGainType;  // +-18 dB
extern const qvParameterTypeExp colShelfQType;         // 0.4 ... 2
extern const qvParameterTypeExp colBellQType;          // 0.4 ... 10
