/*
 * Defines the parameter types of the colour effects, each a range or a list of names, and the
 * tempo tables behind four of the lists. A descriptor row points at a type, and an effect can turn
 * its stored value into a step or a physical value through it. Four functions turn a step into a
 * rate or a step count, so such a list and its table must keep the same order.
 */
#include "colour/ColourParameterTypes.h"

namespace {

template <int N>
double colourTableAt(const double (&table)[N], int step)
{
    // Clamps a step outside the table: with the 16 note values, step -1 reads entry 0 and step 16
    // reads entry 15.
    return table[step < 0 ? 0 : step >= N ? N - 1 : step];
}

// Cycles per beat of the note values: 8/4 is one cycle in eight beats, 6/4
// one in twelve (as the list stands), 1T ... 16 the usual values.
constexpr double kColourCyclesPerBeat[colNoteValueCount] = {
    0.125, 1.0 / 12.0, 0.2, 0.25, 1.0 / 3.0, 0.375, 0.5, 2.0 / 3.0,
    0.75,  1.0,        4.0 / 3.0, 1.5, 2.0, 8.0 / 3.0, 3.0, 4.0};

// In the order of colPumperSpeedType, for a bar of four beats: Bar is 0.25, 1/4 is 1, and 1/4T is
// 1.5, as three triplets fill two beats.
constexpr double kColourTriggersPerBeat[] = {0.25, 0.5, 0.75, 1, 1.5, 2, 3, 4, 6, 8, 12};

// Grouped like colGateRateType into dotted, plain and triplet: a dotted half lasts 3 beats and
// gives 1/3, a plain half 2 beats and 0.5, a half triplet 4/3 beats and 0.75.
constexpr double kColourStepsPerBeat[] = {1.0 / 3.0, 2.0 / 3.0, 4.0 / 3.0, 8.0 / 3.0, 16.0 / 3.0,
                                          0.5, 1, 2, 4, 8, 0.75, 1.5, 3, 6, 12};

// In the order of colLfoStepsType; entry 0 belongs to Random, so 0 is no length to divide by.
constexpr double kColourLfoSteps[] = {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                                      12, 16, 24, 32, 48, 64, 96, 128, 192, 256};

} // namespace

double colCyclesPerBeat(int step) { return colourTableAt(kColourCyclesPerBeat, step); }
double colPumperTriggersPerBeat(int step) { return colourTableAt(kColourTriggersPerBeat, step); }
double colGateStepsPerBeat(int step) { return colourTableAt(kColourStepsPerBeat, step); }
int colGateLfoSteps(int step) { return int(colourTableAt(kColourLfoSteps, step)); }

const qvParameterTypePercent colPercentType("%.0f");
const qvParameterTypeBiPercent colBiPercentType("%+.0f");
const qvParameterTypeOnOff colOnOffType;
const qvParameterTypedB colOutputLevelType(0.0f, "%+.1f", "-Inf", -100.0f, "dB");
const qvParameterTypeLfoRate colLfoRateType(0.01f, 10.0f, "Hz");
const qvParameterTypeString colNoteValueType("8/4|6/4|5/4|4/4|3/4|1T|2|4D|2T|4|8D|4T|8|16D|8T|16");

const qvParameterTypeString colDistortionModeType("Hard|Soft|Wrap");
const qvParameterTypeSquared colDistortionDriveType(0.0f, 60.0f, "dB", "%.0f");
const qvParameterTypeFloat colDistortionThresholdType(-20.0f, 0.0f, "dB FS", "%.1f");
const qvParameterTypeExp colHighCutType(1000.0f, 20000.0f, "Hz", nullptr);

const qvParameterTypeFloat colTubeHeadroomType(-30.0f, 0.0f, "dB", "%+.1f");

const qvParameterTypeFloat colAmpDriveType(0.0f, 11.0f, nullptr, "%.1f");
// The amplifier computes from the stored 0 to 1 value, not from these dB, so a new range here
// would change the display alone. Its Output formula fits the scale: 1 gives exp(0.5 * 2.7726),
// about 4 times the gain at 0.5, or 12 dB.
const qvParameterTypeFloat colAmpToneType(-12.0f, 12.0f, "dB", "%.1f");
// Unlike the tone scale, this range reaches the sound: the amplifier tunes its mid filter with
// toValue().
const qvParameterTypeExp colAmpMidFreqType(250.0f, 4000.0f, "Hz", nullptr);
// The position of a name picks the row of kAmpCabinets, so both keep one order. A twelfth name
// without a row would play Radio, as cabinet() clamps 11 to 10.
const qvParameterTypeString colCabinetType(
    "D.I.|Brit|1x8\"|1x12\"|2x10\"|2x12\"|4x10\"|4x12\"|1x15\" Bass|4x10\" Bass|Radio");
const qvParameterTypeString colAmpModeType("Mono|Stereo");

const qvParameterTypeString colFilterModeType("LP24|LP18|LP12|BP|HP");
const qvParameterTypeExp colCutoffType(20.0f, 20000.0f, "Hz", nullptr);
const qvParameterTypeFloat colFatType(0.0f, 200.0f, "%", "%.0f");
const qvParameterTypeExp colFilterTimeType(0.01f, 10.0f, "s", nullptr);

const qvParameterTypeString colFuzzOrderType("Fuzz>Wah|Wah>Fuzz");
const qvParameterTypeFloat colFuzzDriveType(0.0f, 40.0f, "dB", "%.0f");
const qvParameterTypeExp colToneFreqType(1000.0f, 10000.0f, "Hz", nullptr);
const qvParameterTypeExp colWahFreqType(50.0f, 4000.0f, "Hz", nullptr);
const qvParameterTypeString colWahModeType("Lowpass|Bandpass|Highpass");
const qvParameterTypeString colWahModulationType("LFO|Env");

const qvParameterTypeSquared colBitDepthType(1.0f, 16.0f, "bit", "%.1f");
const qvParameterTypeFloat colClipType(0.0f, 40.0f, "dB", "%.1f");
const qvParameterTypeExp colHoldRateType(500.0f, 50000.0f, "Hz", nullptr);
const qvParameterTypeExp colFilterFsType(0.125f, 2.0f, "Fs", "%.2f");
const qvParameterTypeString colLfoWaveType("Sine|Tri|Saw|Square|Morse|S&H|Random");
const qvParameterTypeExp colEnvelopeTimeType(0.1f, 10.0f, "s", "%.1f");
const qvParameterTypeSquared colDcBiasType(0.001f, 0.5f, "lsb", "%.2f");

const qvParameterTypeExp colVinylFreqType(50.0f, 5000.0f, "Hz", nullptr);
const qvParameterTypeExp colVinylToneType(3500.0f, 14000.0f, "Hz", nullptr);
const qvParameterTypeExp colVinylTimeType(0.01f, 10.0f, "s", nullptr);

const qvParameterTypeFloat colEnhancerGainType(0.0f, 12.0f, "dB", "%.1f");
const qvParameterTypeExp colEnhancerLowFreqType(40.0f, 640.0f, "Hz", nullptr);
const qvParameterTypeString colHarmonicPhaseType("+|-");

const qvParameterTypeBiSquared colTriggerOffsetType(100.0f, "ms", "%.1f");
const qvParameterTypeString colPumperSpeedType("Bar|1/2|1/2T|1/4|1/4T|1/8|1/8T|1/16|1/16T|1/32|1/32T");

const qvParameterTypeInt colPatternNumberType(1, 32, nullptr, nullptr);
// 32 names, as many as colPatternNumberType has numbers. The literals join into one string, so the
// bar ending a line keeps Rand Pan and Shorter apart.
const qvParameterTypeString colPatternNameType(
    "Straight|Pulse|Pumper|Marching|Fader|Offbeats|Off+Pan|L/R Pan|LL/RR Pan|Slow Pan|Rand Pan|"
    "Shorter|Longer|Reverse|Random|Keyed 1|Keyed 2|Half Time|12-Step|Ducked|Trance 1|Trance 2|"
    "Trance 3|Trance 4|Trance 5|Trance 6|Tech 1|Tech 2|Tech 3|Tech 4|Tech 5|Tech 6");
const qvParameterTypeString colGateRateType(
    "1/2 dotted|1/4 dotted|1/8 dotted|1/16 dotted|1/32 dotted|1/2 note|1/4 note|1/8 note|1/16 note|"
    "1/32 note|1/2 triplet|1/4 triplet|1/8 triplet|1/16 triplet|1/32 triplet");
const qvParameterTypeFloat colSwingType(50.0f, 66.66667f, "%", "%.1f");
const qvParameterTypeString colGateFilterType("Off|LP|BP|HP|Phaser");
const qvParameterTypeString colLfoStepsType(
    "Random|2 steps|3 steps|4 steps|5 steps|6 steps|7 steps|8 steps|9 steps|10 steps|11 steps|"
    "12 steps|16 steps|24 steps|32 steps|48 steps|64 steps|96 steps|128 steps|192 steps|256 steps");

const qvParameterTypeString colSlopeType("6 dB|12 dB|18 dB|24 dB");
const qvParameterTypeString colSwitchType("Out|In");
const qvParameterTypeString colBandTypeType("Shelf|Bell");
const qvParameterTypeExp colLowCutFreqType(20.0f, 8000.0f, "Hz", nullptr);
const qvParameterTypeExp colLowFreqType(20.0f, 1000.0f, "Hz", nullptr);
const qvParameterTypeExp colLowMidFreqType(40.0f, 8000.0f, "Hz", nullptr);
const qvParameterTypeExp colHighMidFreqType(120.0f, 16000.0f, "Hz", nullptr);
const qvParameterTypeExp colHighFreqType(1200.0f, 20000.0f, "Hz", nullptr);
const qvParameterTypeExp colHighCutFreqType(120.0f, 20000.0f, "Hz", nullptr);
// Shelf and bell have their own scales, 12 against 18 dB here and a Q up to 2 against 10 below, so
// one stored value can mean different settings under the two.
const qvParameterTypeCutBoost colShelfGainType(12.0f, "dB", "%+.1f");
const qvParameterTypeCutBoost colBellGainType(18.0f, "dB", "%+.1f");
const qvParameterTypeExp colShelfQType(0.4f, 2.0f, nullptr, "%.2f");
const qvParameterTypeExp colBellQType(0.4f, 10.0f, nullptr, "%.2f");
