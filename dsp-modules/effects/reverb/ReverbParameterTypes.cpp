/*
 * Builds the constant parameter types of the five reverbs and converts a reverb time between its
 * normalised value and text. Up to 0.99, format and parse follow the same curve in opposite
 * directions; above that the time counts as endless. The name lists are separated by bars and
 * their order gives the index.
 */
#include "reverb/ReverbParameterTypes.h"

#include "K7Engine/k7CLocale.h"

// This range is the base's linear one: its middle is 72.2 s, where format shows 1.9 s.
qvParameterTypeW2RevT::qvParameterTypeW2RevT() : qvParameterTypeFloat(0.45f, 144.0f, "s", "%.1f") {}

void qvParameterTypeW2RevT::format(char* out, float x) const
{
    // The curve reaches 144 s at 0.99 (1.44 / 0.01); stopping here also keeps the divisor from
    // reaching 0 at x = 1.
    if (x > 0.99f) {
        k7FormatC(out, TextSize, "%s", "+inf");
        return;
    }
    // In double: 0.45 as a double is a hair above 0.45, so 0 shows "0.5".
    formatNumber(out, formatOr("%.1f"), (double(x) + 0.45) / (1.0 - double(x)));
}

float qvParameterTypeW2RevT::parse(const char* text, float current) const
{
    float s = 0.0f;
    if (!text || !k7ReadFloat(text, s))
        return current;
    if (s < 0.45f)
        return 0.0f;
    // Exactly 144 still maps to 0.99; anything longer jumps to 1, which format shows as "+inf".
    if (s > 144.0f)
        return 1.0f;
    // Solves s = (x + 0.45) / (1 - x) for x: 1.9 s gives 1.45 / 2.9 = 0.5.
    return (s - 0.45f) / (s + 1.0f);
}

const qvParameterTypeExp reverbLowCutType(20.0f, 1000.0f, "Hz", nullptr);
const qvParameterTypeExp reverbHighCutType(1000.0f, 20000.0f, "Hz", nullptr);

namespace {
const char* const kStereoRoomNames = "Off|Booth|Club|Room|Small Chamber|Medium Chamber|Large Chamber|"
                                 "Small Studio|Large Studio|Scoring Stage|Philharmonic|Concert Hall|"
                                 "Church|Opera House|Vintage 1|Vintage 2";
// Entries 12 to 15 differ from the stereo list. ReverbReflections reads row n - 1 of its room
// table for type n, so names and rows must keep the same order.
const char* const kSurroundRoomNames = "Off|Booth|Club|Room|Small Chamber|Medium Chamber|Large Chamber|"
                                   "Small Studio|Large Studio|Scoring Stage|Philharmonic|Concert Hall|"
                                   "Large Church|Opera|Stage|Small Church";
} // namespace

const qvParameterTypeSquared stereoReverbPreDelayType(0.0f, 250.0f, "ms", "%.0f");
const qvParameterTypeSquared stereoReverbDelayType(0.0f, 250.0f, "ms", "%.0f");
const qvParameterTypeW2RevT stereoReverbTimeType;
const qvParameterTypeExp stereoReverbHighBandType(2000.0f, 20000.0f, "Hz", nullptr);
const qvParameterTypeExp stereoReverbLowBandType(20.0f, 2000.0f, "Hz", nullptr);
const qvParameterTypeString stereoReverbRoomType(kStereoRoomNames);

const qvParameterTypeSquared surroundReverbPreDelayType(0.0f, 250.0f, "ms", "%.0f");
const qvParameterTypeSquared surroundReverbDelayType(0.0f, 250.0f, "ms", "%.0f");
const qvParameterTypeW5RevT surroundReverbTimeType;
const qvParameterTypeExp surroundReverbHighBandType(2000.0f, 20000.0f, "Hz", nullptr);
const qvParameterTypeExp surroundReverbLowBandType(20.0f, 2000.0f, "Hz", nullptr);
const qvParameterTypeString surroundReverbRoomType(kSurroundRoomNames);

const qvParameterTypeSquared economyReverbPreDelayType(0.0f, 250.0f, "ms", "%.0f");
const qvParameterTypeSquared economyReverbTimeType(0.5f, 10.0f, "s", "%.1f");

const qvParameterTypeSquared nonLinearDryDelayType(0.0f, 1500.0f, "ms", "%.0f");
const qvParameterTypeSquared nonLinearPreDelayType(0.0f, 250.0f, "ms", "%.0f");
const qvParameterTypeSquared nonLinearTimeType(0.0f, 1000.0f, "ms", "%.0f");
// Same order as NonLinearReverb::Mode: Gated is 0, Reverse 1.
const qvParameterTypeString nonLinearShapeType("Gated|Reverse");

const qvParameterTypeSquared springPreDelayType(0.0f, 250.0f, "ms", "%.0f");
const qvParameterTypeExp springTimeType(1.0f, 10.0f, "s", "%.1f");
