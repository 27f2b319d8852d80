#pragma once
// The parameter types of the channel-handling modules (router, pan trim,
// stereo width, surround panners, downmix). Each is one process-wide object
// built by static initialisation from constants only and never changed; the
// modules' descriptor tables point at them.

#include "K7Engine/K7EffectParameterTypes.h"
#include "K7Engine/qvParameterType.h"

/// An allpass section frequency, 63 ... 16000 Hz, that shows no number and
/// the unit "Off" above 0.99 (where the section passes the signal).
class qvParameterTypeWidthAllpass : public qvParameterTypeExp
{
public:
    qvParameterTypeWidthAllpass();

    void format(char* out, float x) const override;
    void unit(char* out, float x) const override;
    /// "Off" reads as 1; anything else as a frequency.
    float parse(const char* text, float current) const override;
};

extern const qvParameterTypeString panSourceType;       // "Off|Left|Right|Ls|Rs|Center|LFE"
extern const qvParameterTypedB panTrimLevelType;        // -Inf ... +12 dB, "%+.1f"
extern const qvParameterTypedB panDownmixLevelType;     // -Inf ... 0 dB, "%+.1f"
extern const qvParameterTypePercent panPercentType;     // "%.0f"
extern const qvParameterTypeBiPercent panBiPercentType; // "%+.0f"
extern const qvParameterTypeString panPhaseType;        // "+|-"
extern const qvParameterTypeString panWidthModeType;    // "Adjust|Comb|Phase"
extern const qvParameterTypeFloat panWidthType;         // 0 ... 200 %, "%.0f"
extern const qvParameterTypeExp panAllpassLowType;      // 63 ... 16000 Hz
extern const qvParameterTypeWidthAllpass panAllpassType;
extern const qvParameterTypeSquared panDelayType;       // 0 ... 8 ms, "%.1f"
extern const qvParameterTypePan panPositionType;        // 100 steps each side
extern const qvParameterTypeString panRearOrderType;    // "LR|RL"
extern const qvParameterTypeString panAutoType;         // "Off|Left|Right"
extern const qvParameterTypeOnOff panOnOffType;
extern const qvParameterTypeLfoRate panRateType;        // 0.01 ... 10 Hz
/// Note values of a synced rotation, longest first.
extern const qvParameterTypeString panNoteValueType;
/// Rotation cycles per beat of note-value step `step` (limited to the list).
double panCyclesPerBeat(int step);
