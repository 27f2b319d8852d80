/*
 * Builds the mappings between normalised parameter values and display text that the effects'
 * descriptor tables point to. The header must stay included here: its extern declarations give
 * these const objects external linkage, which a const at namespace scope lacks by default. In a
 * string type the order of the names is the order of the choices.
 */
#include "spectral/SpectralParameterTypes.h"

const qvParameterTypePercent spcPercentType("%.0f");
const qvParameterTypeOnOff spcOnOffType;

const qvParameterTypeString spcShiftModeType("Up|Down|Up & Down|Stereo");
const qvParameterTypeExp spcShiftFreqType(0.01f, 10000.0f, "Hz", nullptr);

const qvParameterTypeExp spcGrainRateType(1.0f, 100.0f, "Hz", nullptr);
const qvParameterTypeSquared spcGrainLengthType(0.0f, 800.0f, "%", "%.1f");
const qvParameterTypeString spcGrainDirectionType("Forwards|Reverse|Alternating|Random");
const qvParameterTypeFloat spcSemitoneType(-12.0f, 12.0f, "semi", "%+.2f");
const qvParameterTypeSquared spcRandomPitchType(0.0f, 100.0f, "%", "%.1f");
const qvParameterTypeString spcPitchQuantizeType("Off|1 semi|2 semi|Major|Minor|Fifths|Octaves");
const qvParameterTypeSquared spcDelay4000Type(0.0f, 4000.0f, "ms", "%.0f");
const qvParameterTypeSquared spcDelay2000Type(0.0f, 2000.0f, "ms", "%.0f");
const qvParameterTypeExp spcLowCutType(20.0f, 1000.0f, "Hz", nullptr);
const qvParameterTypeExp spcHighCutType(1000.0f, 20000.0f, "Hz", nullptr);

const qvParameterTypeString spcCutSpeedType("1/8 note|1/16 note|1/8 triplet|1/16 triplet");
const qvParameterTypeSquared spcProbabilityType(0.0f, 100.0f, "%", "%.0f");
const qvParameterTypeString spcScratchTypeType("1|2|3|4|5|6|Random|Oct Up|Oct Down");
const qvParameterTypeFloatDownward spcFreezeRateType(68.0f, 2.0f, "ms", "%.1f");

const qvParameterTypeExp spcBandType(20.0f, 20000.0f, "Hz", nullptr);
// Spectral computes its power ratio by e^(23 (x - 1)) from the normalised value without reading
// this range, so the two must change together: x = 0.5 shows -50 dB and gives about 1e-5.
const qvParameterTypeFloat spcLevelType(-100.0f, 0.0f, "dB", "%.1f");
const qvParameterTypeExp spcTimeType(0.01f, 10.0f, "s", nullptr);
