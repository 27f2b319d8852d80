/*
 * Supplies the parameter types that the panning modules' descriptor tables point at, and turns
 * note values into rotation rates. The width allpass type wraps the exponential frequency type and
 * reserves the range above 0.99 for Off. Its display and its text parsing use the same threshold,
 * so they have to change together.
 */
#include "panning/PanningParameterTypes.h"

#include <algorithm>
#include <cstring>

qvParameterTypeWidthAllpass::qvParameterTypeWidthAllpass() : qvParameterTypeExp(63.0f, 16000.0f, "Hz", nullptr) {}

namespace {
// Above this a section is set to pass the signal (its coefficient -0.999).
constexpr float kAllpassOff = 0.99f;
} // namespace

void qvParameterTypeWidthAllpass::format(char* out, float x) const
{
    if (x > kAllpassOff)
        out[0] = '\0';
    else
        qvParameterTypeExp::format(out, x);
}

void qvParameterTypeWidthAllpass::unit(char* out, float x) const
{
    if (x > kAllpassOff)
        std::strcpy(out, "Off");
    else
        qvParameterTypeExp::unit(out, x);
}

float qvParameterTypeWidthAllpass::parse(const char* text, float current) const
{
    if (text && std::strstr(text, "Off"))
        return 1.0f;
    // The cap keeps a typed frequency out of the Off range: a base result of 1 becomes 0.99, which
    // the strict comparisons above still show as a frequency.
    return std::min(qvParameterTypeExp::parse(text, current), kAllpassOff);
}

const qvParameterTypeString panSourceType("Off|Left|Right|Ls|Rs|Center|LFE");
const qvParameterTypedB panTrimLevelType(12.0f, "%+.1f", "-Inf", -100.0f, "dB");
const qvParameterTypedB panDownmixLevelType(0.0f, "%+.1f", "-Inf", -100.0f, "dB");
const qvParameterTypePercent panPercentType("%.0f");
const qvParameterTypeBiPercent panBiPercentType("%+.0f");
const qvParameterTypeString panPhaseType("+|-");
const qvParameterTypeString panWidthModeType("Adjust|Comb|Phase");
const qvParameterTypeFloat panWidthType(0.0f, 200.0f, "%", "%.0f");
const qvParameterTypeExp panAllpassLowType(63.0f, 16000.0f, "Hz", nullptr);
const qvParameterTypeWidthAllpass panAllpassType;
const qvParameterTypeSquared panDelayType(0.0f, 8.0f, "ms", "%.1f");
const qvParameterTypePan panPositionType(100, "LCR");
const qvParameterTypeString panRearOrderType("LR|RL");
const qvParameterTypeString panAutoType("Off|Left|Right");
const qvParameterTypeOnOff panOnOffType;
const qvParameterTypeLfoRate panRateType(0.01f, 10.0f, "Hz");
const qvParameterTypeString panNoteValueType("8/4|6/4|5/4|4/4|3/4|1T|2|4D|2T|4|8D|4T|8|16D|8T|16");

namespace {
// "8/4" is one cycle in eight beats, "16" four cycles in a beat; D dotted
// (2/3 of the cycles), T triplet (3/2).
constexpr double kPanCyclesPerBeat[] = {
    0.125, 1.0 / 6.0, 0.2, 0.25, 1.0 / 3.0, 0.375, 0.5, 2.0 / 3.0,
    0.75,  1.0,       4.0 / 3.0, 1.5, 2.0,  8.0 / 3.0, 3.0, 4.0,
};
constexpr int kPanNoteValues = int(sizeof(kPanCyclesPerBeat) / sizeof(kPanCyclesPerBeat[0]));
} // namespace

// Entries pair with the names in panNoteValueType by position alone, so both lists change
// together: step 9 is "4", one cycle per beat. A step of -1 reads as 0, one of 20 as 15.
double panCyclesPerBeat(int step)
{
    return kPanCyclesPerBeat[std::max(0, std::min(step, kPanNoteValues - 1))];
}
