/*
 * Converts the mid band's Q between its 0 ... 1 setting and text along a curve linear in 1 / Q,
 * and defines the parameter type objects that the EQs' parameter tables point to.
 */
#include "eq/EqParameterTypes.h"

#include "K7Engine/k7CLocale.h"

// 1 / 1.9: the inverse of the text curve's slope.
static constexpr float kQInverseSlope = 0.5263158f;

qvParameterTypeQ::qvParameterTypeQ() : qvParameterTypeFloat(0.5f, 10.0f, nullptr, "%.2f") {}

void qvParameterTypeQ::format(char* out, float x) const
{
    // The divisor runs from 2 down to 0.1 over x = 0 ... 1, so it never reaches zero there; x =
    // 0.5 gives 1 / 1.05, shown as 0.95.
    formatNumber(out, formatOr("%.2f"), double(1.0f / (2.0f - 1.9f * x)));
}

float qvParameterTypeQ::parse(const char* text, float current) const
{
    float v = 0.0f;
    if (!text || !k7ReadFloat(text, v))
        return current;
    // Also catches zero and negative numbers before the division below.
    if (v < 0.5f)
        return 0.0f;
    if (v > 10.0f)
        return 1.0f;
    // Solves v = 1 / (2 - 1.9 x) for x: v = 1 gives 0.526.
    return (2.0f - 1.0f / v) * kQInverseSlope;
}

// These const objects are visible to other files only through the header's extern declarations.
const qvParameterTypeCutBoost eqBandGainType(12.0f, "dB", "%+.1f");
const qvParameterTypeCutBoost eqThreeBandGainType(15.0f, "dB", "%+.1f");
const qvParameterTypeExp eqLowFreqType(20.0f, 1000.0f, "Hz", nullptr);
const qvParameterTypeExp eqMidFreqType(40.0f, 16000.0f, "Hz", nullptr);
const qvParameterTypeExp eqHighFreqType(2000.0f, 20000.0f, "Hz", nullptr);
const qvParameterTypeQ eqMidQType;
const qvParameterTypeString eqKillSwitchType("Thru|Kill");
const qvParameterTypedB eqKillGainType(12.0f, "%+.1f", "-Inf", -100.0f, "dB");
const qvParameterTypeExp eqKillLowFreqType(50.0f, 800.0f, "Hz", nullptr);
const qvParameterTypeExp eqKillHighFreqType(500.0f, 8000.0f, "Hz", nullptr);
const qvParameterTypeBiPercent eqFreqOffsetType("%+.0f");
