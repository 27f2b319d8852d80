#pragma once
// The parameter types of the utility modules (live input, loop recorder,
// metronome, tuning reference). Each is one process-wide object built by
// static initialisation from constants only and never changed.

#include "K7Engine/qvParameterType.h"

extern const qvParameterTypedB utilBoostLevelType;     // -Inf ... +12 dB, "%+.1f"
extern const qvParameterTypedB utilLevelType;          // -Inf ... 0 dB, "%+.1f"
extern const qvParameterTypeOnOff utilOnOffType;
extern const qvParameterTypePercent utilPercentType;   // "%.0f"
extern const qvParameterTypeExp utilClickPitchType;    // 250 ... 4000 Hz
extern const qvParameterTypeOff123 utilOutputBusType;  // "Patch", 1 ... 16
extern const qvParameterTypeString utilBarsType;       // "1 Bar|2 Bars|4 Bars"
extern const qvParameterTypeString utilRecorderModeType; // "Record|Pause|Play"
extern const qvParameterTypeString utilScrollType;     // "Per Bar|Continuous"
extern const qvParameterTypeInt utilReferenceType;     // 400 ... 480 Hz
extern const qvParameterTypeNote utilNoteType;         // 0 ... 127, name and octave
