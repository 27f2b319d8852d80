/*
 * Converts normalised parameter positions to display text and typed text back to positions, and
 * defines the constant type objects the parameter tables point to. The ratio classes use one curve
 * in both directions; the downward class changes only parsing. Gate also computes its coefficients
 * through these objects, so a changed range alters its sound as well as its text.
 */
#include "dynamics/DynamicsParameterTypes.h"

#include "K7Engine/k7CLocale.h"

#include <algorithm>

namespace {

// The ratio curve 1 / (1 - 0.99 x) and its inverse; 1 / 0.99 = 1.010101
// makes 100:1 land on x = 1.
constexpr float kRatioSpan = 0.99f;
constexpr float kRatioInverseSpan = 1.010101f;
// Above this x the ratio (about 10:1) prints without a decimal.
constexpr float kRatioWholeFrom = 0.906f;

// Expects x from 0 to 1, which keeps the denominator at about 0.01 or more.
float dynRatioOf(float x)
{
    return 1.0f / (1.0f - kRatioSpan * x);
}

} // namespace

qvParameterTypeCompressorRatio::qvParameterTypeCompressorRatio()
    : qvParameterTypeFloat(1.0f, 100.0f, nullptr, "%.1f:1")
{
}

void qvParameterTypeCompressorRatio::format(char* out, float x) const
{
    // At x = 0.906 the ratio is about 9.70 and prints 9.7:1; just above, it rounds to 10:1.
    formatNumber(out, x > kRatioWholeFrom ? "%.0f:1" : "%.1f:1", double(dynRatioOf(x)));
}

float qvParameterTypeCompressorRatio::parse(const char* text, float current) const
{
    float v = 0.0f;
    if (!text || !k7ReadFloat(text, v))
        return current;
    // Zero and negative entries leave here, before the division by v.
    if (v < 1.0f)
        return 0.0f;
    if (v > 100.0f)
        return 1.0f;
    // Typed 4 gives 0.75 x 1.010101 = 0.758, which formats as 4.0:1 again.
    return (1.0f - 1.0f / v) * kRatioInverseSpan;
}

void qvParameterTypeRatioZaxo::format(char* out, float x) const
{
    formatNumber(out, "%.1f:1", double(dynRatioOf(x)));
}

qvParameterTypeFloatDownward::qvParameterTypeFloatDownward(float atZero, float atOne,
                                                           const char* unit, const char* format)
    : qvParameterTypeFloat(atZero, atOne, unit, format)
{
}

float qvParameterTypeFloatDownward::parse(const char* text, float current) const
{
    float v = 0.0f;
    if (!text || !k7ReadFloat(text, v))
        return current;
    if (m_max == m_min)
        return 0.0f;
    // Sorting the ends first lets one clamp serve both directions: with 0 and -60, typed -80
    // becomes -60.
    v = std::max(std::min(m_min, m_max), std::min(std::max(m_min, m_max), v));
    // On a downward range both differences are negative or zero: -15 / -60 = 0.25.
    return (v - m_min) / (m_max - m_min);
}

const qvParameterTypeBiPercent dynKneeType("%+.0f");
const qvParameterTypePercent dynPercentType("%.0f");
// Maximizer has this 40 dB span written into its own gain formula, so the two must change
// together.
const qvParameterTypeFloat dynThreshold40Type(-40.0f, 0.0f, "dB", "%.1f");
const qvParameterTypeFloat dynThreshold60Type(-60.0f, 0.0f, "dB", "%.1f");
const qvParameterTypeExp dynRelease10Type(0.01f, 10.0f, "s", nullptr);
const qvParameterTypeExp dynAttack1Type(0.00001f, 1.0f, "s", nullptr);
// The float nearest 0.001 lies just above it, so "1.00 ms", the text of the
// lowest value, would read back as under the range (and be taken for 1 s);
// the range starts one float lower.
const qvParameterTypeExp dynTime10Type(0.00099999994f, 10.0f, "s", nullptr);

const qvParameterTypeString dynCompressorModeType("Peak|RMS|Opto");
const qvParameterTypeCompressorRatio dynCompressorRatioType;
const qvParameterTypeExp dynCompressorAttackType(0.00001f, 0.1f, "s", nullptr);
const qvParameterTypeCutBoost dynSensitivityType(12.0f, "dB", "%+.1f");

const qvParameterTypeFloatDownward dynZaxoThresholdType(0.0f, -60.0f, "dB", "%.1f");
const qvParameterTypeRatioZaxo dynZaxoRatioType;
const qvParameterTypeFloat dynZaxoDecibelType(0.0f, 30.0f, "dB", "%.1f");
const qvParameterTypeExp dynZaxoAttackType(0.00001f, 0.3f, "s", nullptr);
const qvParameterTypeExp dynZaxoReleaseType(0.005f, 4.0f, "s", nullptr);

const qvParameterTypeExp dynGateHighpassType(20.0f, 20000.0f, "Hz", nullptr);
const qvParameterTypeExp dynGateLowpassType(20.0f, 20000.0f, "Hz", nullptr);
// The order must match Gate::KeyMode, since Gate uses the step as the mode.
const qvParameterTypeString dynGateKeyFilterType("Out|In|Listen");

const qvParameterTypeOnOff dynDeEsserListenType;
const qvParameterTypeExp dynDeEsserTuneType(1000.0f, 16000.0f, "Hz", nullptr);
const qvParameterTypeFloat dynDeEsserPressureType(0.0f, 20.0f, "dB", "%.1f");

const qvParameterTypeFloat dynCeilingType(-20.0f, 0.0f, "dB FS", "%.1f");
const qvParameterTypeSquared dynLatencyType(0.0f, 20.0f, "ms", "%.1f");
const qvParameterTypeString dynMaximizerKneeType("Hard|Soft");
// Below x = 0.01 Maximizer uses 1 Hz instead of this range.
const qvParameterTypeExp dynLowMonoType(10.0f, 1000.0f, "Hz", nullptr);
