#pragma once
// The parameter types of the dynamics modules (compressors, gate, de-esser,
// limiters). Static objects built from constants; where two modules show a
// parameter the same way they share one object.

#include "K7Engine/qvParameterType.h"

/// A compressor ratio 1:1 ... 100:1 over the normalised value x: the text
/// shows 1 / (1 - 0.99 x), so the middle (0.505) reads 2.0:1 and the top
/// 100:1; above 0.906 (about 10:1) without a decimal. Typed text v reads
/// back as (1 - 1/v) / 0.99, 0 below 1:1 and 1 above 100:1. The value
/// function stays the Float family's: modules read x itself.
class qvParameterTypeCompressorRatio : public qvParameterTypeFloat
{
public:
    qvParameterTypeCompressorRatio();

    void format(char* out, float x) const override;
    float parse(const char* text, float current) const override;
};

/// ZaxoCompressor's ratio: the same curve, always with one decimal.
class qvParameterTypeRatioZaxo : public qvParameterTypeCompressorRatio
{
public:
    void format(char* out, float x) const override;
};

/// A Float whose range runs downward (0 dB at x = 0 to -60 dB at x = 1):
/// typed text is limited to the range whichever way it runs.
class qvParameterTypeFloatDownward : public qvParameterTypeFloat
{
public:
    qvParameterTypeFloatDownward(float atZero, float atOne, const char* unit, const char* format);

    float parse(const char* text, float current) const override;
};

// Shared by several modules.
extern const qvParameterTypeBiPercent dynKneeType;       // Compressor Knee, Gate Range
extern const qvParameterTypePercent dynPercentType;      // Compressor Punch, Adapt, Adapt Rate
extern const qvParameterTypeFloat dynThreshold40Type;    // -40 ... 0 dB: Compressor, Maximizer
extern const qvParameterTypeFloat dynThreshold60Type;    // -60 ... 0 dB: Gate, DeEsser
extern const qvParameterTypeExp dynRelease10Type;        // 0.01 ... 10 s: Compressor, Maximizer
extern const qvParameterTypeExp dynAttack1Type;          // 0.00001 ... 1 s: Gate, SafetyLimiter
extern const qvParameterTypeExp dynTime10Type;           // 0.001 ... 10 s: Gate, SafetyLimiter

// Compressor.
extern const qvParameterTypeString dynCompressorModeType; // "Peak|RMS|Opto"
extern const qvParameterTypeCompressorRatio dynCompressorRatioType;
extern const qvParameterTypeExp dynCompressorAttackType;  // 0.00001 ... 0.1 s
extern const qvParameterTypeCutBoost dynSensitivityType;  // +-12 dB: Low Sens, High Sens

// ZaxoCompressor.
extern const qvParameterTypeFloatDownward dynZaxoThresholdType; // 0 ... -60 dB
extern const qvParameterTypeRatioZaxo dynZaxoRatioType;
extern const qvParameterTypeFloat dynZaxoDecibelType;    // 0 ... 30 dB: Knee, Output
extern const qvParameterTypeExp dynZaxoAttackType;       // 0.00001 ... 0.3 s
extern const qvParameterTypeExp dynZaxoReleaseType;      // 0.005 ... 4 s

// Gate.
extern const qvParameterTypeExp dynGateHighpassType;     // 20 ... 20000 Hz
extern const qvParameterTypeExp dynGateLowpassType;      // 20 ... 20000 Hz
extern const qvParameterTypeString dynGateKeyFilterType; // "Out|In|Listen"

// DeEsser.
extern const qvParameterTypeOnOff dynDeEsserListenType;
extern const qvParameterTypeExp dynDeEsserTuneType;      // 1000 ... 16000 Hz
extern const qvParameterTypeFloat dynDeEsserPressureType; // 0 ... 20 dB

// Maximizer.
extern const qvParameterTypeFloat dynCeilingType;        // -20 ... 0 dB FS
extern const qvParameterTypeSquared dynLatencyType;      // 0 ... 20 ms
extern const qvParameterTypeString dynMaximizerKneeType; // "Hard|Soft"
extern const qvParameterTypeExp dynLowMonoType;          // 10 ... 1000 Hz
