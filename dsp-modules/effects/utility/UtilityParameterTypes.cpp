/*
 * Defines the value ranges and display texts that the parameter tables of the metronome and the
 * tuning reference point to, and whose toStep and toValue turn their stored settings into notes,
 * hertz and bus numbers.
 */
#include "utility/UtilityParameterTypes.h"

const qvParameterTypedB utilBoostLevelType(12.0f, "%+.1f", "-Inf", -100.0f, "dB");
const qvParameterTypedB utilLevelType(0.0f, "%+.1f", "-Inf", -100.0f, "dB");
const qvParameterTypeOnOff utilOnOffType;
const qvParameterTypePercent utilPercentType("%.0f");
const qvParameterTypeExp utilClickPitchType(250.0f, 4000.0f, "Hz", nullptr);
const qvParameterTypeOff123 utilOutputBusType(16, "Patch");
const qvParameterTypeString utilBarsType("1 Bar|2 Bars|4 Bars");
const qvParameterTypeString utilRecorderModeType("Record|Pause|Play");
const qvParameterTypeString utilScrollType("Per Bar|Continuous");
const qvParameterTypeInt utilReferenceType(400, 480, "Hz", nullptr);
const qvParameterTypeNote utilNoteType(0, 127, "%s%d");
