#pragma once
// The parameter types of the reverb family. Each is one static object built
// from constants before main and never changed; the descriptor tables of
// the five reverbs point at them.

#include "K7Engine/qvParameterType.h"

/// A reverb time shown as (x + 0.45) / (1 - x) seconds: 0.5 s at 0, 1.9 s
/// in the middle, 144 s at 0.99 and "+inf" above (a frozen tail). The DSP
/// reads the normalised value itself; the value function stays the Float
/// family's linear one over 0.45 ... 144.
class qvParameterTypeW2RevT : public qvParameterTypeFloat
{
public:
    qvParameterTypeW2RevT();

    void format(char* out, float x) const override;
    /// A number s: 0 below 0.45, 1 above 144, else (s - 0.45) / (s + 1).
    /// Text without a number keeps current.
    float parse(const char* text, float current) const override;
};
/// SurroundReverb's reverb time: the same curve, an object of its own.
using qvParameterTypeW5RevT = qvParameterTypeW2RevT;

// Shared by the reverbs (and by any effect with the same ranges).
extern const qvParameterTypeExp reverbLowCutType;  // 20 ... 1000 Hz
extern const qvParameterTypeExp reverbHighCutType; // 1000 ... 20000 Hz

// StereoReverb.
extern const qvParameterTypeSquared stereoReverbPreDelayType;   // 0 ... 250 ms
extern const qvParameterTypeSquared stereoReverbDelayType;      // 0 ... 250 ms
extern const qvParameterTypeW2RevT stereoReverbTimeType;
extern const qvParameterTypeExp stereoReverbHighBandType;       // 2000 ... 20000 Hz
extern const qvParameterTypeExp stereoReverbLowBandType;        // 20 ... 2000 Hz
extern const qvParameterTypeString stereoReverbRoomType;        // Off, 15 rooms

// SurroundReverb.
extern const qvParameterTypeSquared surroundReverbPreDelayType; // 0 ... 250 ms
extern const qvParameterTypeSquared surroundReverbDelayType;    // 0 ... 250 ms
extern const qvParameterTypeW5RevT surroundReverbTimeType;
extern const qvParameterTypeExp surroundReverbHighBandType;     // 2000 ... 20000 Hz
extern const qvParameterTypeExp surroundReverbLowBandType;      // 20 ... 2000 Hz
extern const qvParameterTypeString surroundReverbRoomType;      // Off, 15 rooms

// EconomyReverb.
extern const qvParameterTypeSquared economyReverbPreDelayType;  // 0 ... 250 ms
extern const qvParameterTypeSquared economyReverbTimeType;      // 0.5 ... 10 s

// NonLinearReverb.
extern const qvParameterTypeSquared nonLinearDryDelayType;      // 0 ... 1500 ms
extern const qvParameterTypeSquared nonLinearPreDelayType;      // 0 ... 250 ms
extern const qvParameterTypeSquared nonLinearTimeType;          // 0 ... 1000 ms
extern const qvParameterTypeString nonLinearShapeType;          // Gated|Reverse

// SpringReverb.
extern const qvParameterTypeSquared springPreDelayType;         // 0 ... 250 ms
extern const qvParameterTypeExp springTimeType;                 // 1 ... 10 s
