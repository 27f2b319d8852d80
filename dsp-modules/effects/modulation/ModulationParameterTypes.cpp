/*
 * Defines the shared objects that turn a normalised parameter value into a modulation effect's
 * unit, text or step, plus the note-value table behind tempo-synced LFO rates. Descriptor tables
 * such as the flanger's hold only the objects' addresses, while its audio settings call the same
 * objects for conversion, so changing a range here alters both display and sound. The low:high
 * balance type supplies its own formatting and parsing.
 */
#include "modulation/ModulationParameterTypes.h"

#include "K7Engine/k7CLocale.h"

#include <algorithm>

qvParameterTypeLoHiBal::qvParameterTypeLoHiBal() : qvParameterTypeFloat(0.0f, 100.0f, nullptr, nullptr) {}

void qvParameterTypeLoHiBal::format(char* out, float x) const
{
    k7FormatC(out, TextSize, "%.0f:%.0f", double(100.0f - 100.0f * x), double(100.0f * x));
}

// The high share decides the result: "70:30" and plain "70" both give 0.3, and in "70:50" the low
// part is ignored, giving 0.5. Shares outside 0 to 100 are limited, so "120" becomes -20 and then
// 0.
float qvParameterTypeLoHiBal::parse(const char* text, float current) const
{
    float low = 0.0f;
    const char* end = nullptr;
    if (!text || !k7ReadFloat(text, low, &end))
        return current;
    float high = 100.0f - low;
    if (*end == ':' && !k7ReadFloat(end + 1, high))
        return current;
    return std::max(0.0f, std::min(1.0f, high / 100.0f));
}

namespace {

// Cycles per beat of each note value: "8/4" is one cycle in eight beats,
// "16" four cycles in a beat; D dotted (2/3 of the cycles), T triplet (3/2).
constexpr double kCyclesPerBeat[modNoteValueCount] = {
    0.125, 1.0 / 6.0, 0.2, 0.25, 1.0 / 3.0, 0.375, 0.5, 2.0 / 3.0,
    0.75,  1.0,       4.0 / 3.0, 1.5, 2.0,  8.0 / 3.0, 3.0, 4.0,
};

} // namespace

double modCyclesPerBeat(int step)
{
    // Out-of-range steps take the nearest end: -1 gives 0.125 and 20 gives 4.
    return kCyclesPerBeat[std::max(0, std::min(step, modNoteValueCount - 1))];
}

const qvParameterTypeLfoRate modLfoRateType(0.01f, 10.0f, "Hz");
const qvParameterTypeSquared modChorusTimeType(0.0f, 24.0f, "ms", "%.2f");
// The flanger adds two of these times, depth and pre-delay, so a higher maximum also needs a
// longer delay line there.
const qvParameterTypeSquared modFlangerTimeType(0.0f, 12.0f, "ms", "%.2f");
const qvParameterTypePercent modPercentType("%.0f");
const qvParameterTypeBiPercent modBiPercentType("%+.0f");
const qvParameterTypeFloat modDegreeType(-180.0f, 180.0f, "deg", "%+.0f");
const qvParameterTypeExp modLowCutType(20.0f, 1000.0f, "Hz", nullptr);
const qvParameterTypeOnOff modOnOffType;
const qvParameterTypeString modTriSineType("Tri|Sine");
// The order must match kCyclesPerBeat entry for entry, as the step index selects the rate: "4D" is
// step 7, 2/3 of a cycle per beat.
const qvParameterTypeString modNoteValueType("8/4|6/4|5/4|4/4|3/4|1T|2|4D|2T|4|8D|4T|8|16D|8T|16");

const qvParameterTypeString modVoicesType("3|4|6");

const qvParameterTypeExp modCentreType(100.0f, 10000.0f, "Hz", nullptr);
const qvParameterTypeString modPolesType("2|4|6|8");

const qvParameterTypeFloat modVintageChorusRateType(0.4f, 3.2f, "Hz", "%.2f");
const qvParameterTypeSquared modVintageChorusDepthType(0.0f, 10.0f, "ms", "%.2f");
const qvParameterTypeExp modVintageFlangerRateType(0.016f, 10.0f, "Hz", "%.2f");
const qvParameterTypeFloat modHeadroomType(-20.0f, 0.0f, "dB FS", "%.1f");
const qvParameterTypeExp modVintagePhaserRateType(0.1f, 10.0f, "Hz", "%.2f");
const qvParameterTypeExp modRateOffsetType(25.0f, 400.0f, "%", "%.0f");
const qvParameterTypeString modOffsetKindType("Phase|Rate");
const qvParameterTypeString modPhaserModelType("Vibe|Stone|Ninety|Tron");
const qvParameterTypeExp modTremoloRateType(0.25f, 13.0f, "Hz", "%.2f");
const qvParameterTypeString modTremoloShapeType("Sine|Square");
const qvParameterTypeString modTremoloModeType("Trem|Pan");

const qvParameterTypeString modRotorSpeedType("Slow|Stop|Fast");
const qvParameterTypeFloat modSlowSpeedType(0.5f, 1.5f, "Hz", "%.1f");
const qvParameterTypeFloat modFastSpeedType(3.0f, 9.0f, "Hz", "%.1f");
const qvParameterTypeExp modCrossoverType(400.0f, 1600.0f, "Hz", nullptr);
const qvParameterTypeLoHiBal modBalanceType;
const qvParameterTypeString modRotaryModelType("A|B");
