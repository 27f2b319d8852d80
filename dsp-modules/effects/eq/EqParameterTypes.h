#pragma once
// The parameter types of the fixed-band EQs (GraphicEQ, ThreeBandEQ, KillEQ).

#include "K7Engine/qvParameterType.h"

/// The Q of ThreeBandEQ's mid band, 0.5 ... 10: the text shows
/// 1 / (2 - 1.9 x), which spreads the low Qs, where the ear hears a change,
/// over most of the travel. The DSP reads the normalised value itself; the
/// value function stays the Float family's linear one.
class qvParameterTypeQ : public qvParameterTypeFloat
{
public:
    qvParameterTypeQ();

    /// "%.2f" of 1 / (2 - 1.9 x): 0.50 at 0, 10.00 at 1.
    void format(char* out, float x) const override;
    /// A number v: 0 below 0.5, 1 above 10, else (2 - 1 / v) / 1.9. Text
    /// without a number keeps current.
    float parse(const char* text, float current) const override;
};

/// GraphicEQ's band level, -12 ... +12 dB.
extern const qvParameterTypeCutBoost eqBandGainType;
/// ThreeBandEQ's shelf and band gains, -15 ... +15 dB.
extern const qvParameterTypeCutBoost eqThreeBandGainType;
extern const qvParameterTypeExp eqLowFreqType;  // 20 ... 1000 Hz
extern const qvParameterTypeExp eqMidFreqType;  // 40 ... 16000 Hz
extern const qvParameterTypeExp eqHighFreqType; // 2000 ... 20000 Hz
extern const qvParameterTypeQ eqMidQType;
/// KillEQ's band switches, "Thru|Kill".
extern const qvParameterTypeString eqKillSwitchType;
/// KillEQ's band levels: up to +12 dB, "-Inf" under -100 dB.
extern const qvParameterTypedB eqKillGainType;
extern const qvParameterTypeExp eqKillLowFreqType;  // 50 ... 800 Hz
extern const qvParameterTypeExp eqKillHighFreqType; // 500 ... 8000 Hz
/// KillEQ's shift of both crossovers, -100 ... +100 %.
extern const qvParameterTypeBiPercent eqFreqOffsetType;
