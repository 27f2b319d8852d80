/*
 * Builds the drum module's parameter table and translates a row index back into pad, slot and
 * layer. The static text arrays hold what repeats from pad to pad or layer to layer; build() walks
 * the pads, adds the letter or number prefixes and writes each descriptor at its own index.
 * table() runs build() on its first call and then hands out the same vector. placeOf() is pure
 * arithmetic on the constants that padRow, slotRow, layerRow and dataRow use, so a change to the
 * layout must keep both directions in step.
 */
#include "drums/DrumModuleRows.h"

#include "common/K7EnvelopeTime.h"
#include "common/PerVoiceFx.h"

#include "K7Engine/EngineParameterTypes.h"
#include "K7Engine/qvParameterType.h"

#include <deque>
#include <string>

namespace drumrows {

namespace {

const qvParameterTypeOff123 kPadSoloType(16, "Off");
const qvParameterTypeBiSquared kPitchType(24.0f, "semi", "%+.2f");
const qvParameterTypeInt kPolyType(1, 8, nullptr, nullptr);
const qvParameterTypeString kGroupType("Off|A|B|C|D");
const qvParameterTypeExp kPadCutoffType(20.0f, 40000.0f, "Hz", nullptr);
const K7EnvelopeTime kHoldType(32.0f);
const qvParameterTypeExp kReleaseType(0.001f, 32.0f, "s", nullptr);
const qvParameterTypeString kSlotTypeList(PerVoiceFxParams::TypeList);
const qvParameterTypeString kOutputType("Track|1|2|3|4|5|6|7|8");
const qvParameterTypedB kSendType(0.0f, "%+.1f", "-Inf", -100.0f, "dB");
const qvParameterTypeFloat kPlainType(0.0f, 1.0f, nullptr, " ");
const qvParameterTypeString kFilterModeType("LP|BP|HP|EQ");

// What one repeated row needs. The suffix goes into the identifier and the label into the shown
// name, and the two may differ: the row with suffix "Decay" is shown as "Release".
struct RowText
{
    const char* suffix;
    const char* label; // null: the row's own label (no prefix)
    float defaultValue;
    const qvParameterType* type;
    int32_t flags;
};

// Entry r belongs to PadRow r, from Poly to EnvRateVel. Texts are found by position alone, so a
// new entry has to go in at the same place as in the enum.
const RowText kPadRowTexts[] = {
    {"Poly", "Poly", 0.0f, &kPolyType, ParameterDescriptor::RoutingFlags},
    {"Group", "Group", 0.0f, &kGroupType, ParameterDescriptor::RoutingFlags},
    {"Mute", "Mute", 0.0f, &k7types::onOff, 0},
    {"Solo", "Solo", 0.0f, &k7types::onOff, 0},
    {"Pitch", "Pitch", 0.5f, &kPitchType, 0},
    {"Cutoff", "Cutoff", 1.0f, &kPadCutoffType, 0},
    {"Reso", "Reso", 0.2f, &k7types::percent, 0},
    {"Hold", "Hold", 0.25f, &kHoldType, 0},
    {"Decay", "Release", 1.0f, &kReleaseType, 0},
    {"EnvRateVel", "Hold/Rel Vel", 0.5f, &k7types::bipolarPercent, 0},
};

// Entry 0 belongs to Level, as build() subtracts Level from the row. Length and the dummies after
// Send2 are written separately.
const RowText kPadTailTexts[] = {
    {"Level", "Level", 0.5f, &k7types::level12dB, 0},
    {"Pan", "Pan", 0.5f, &k7types::pan, 0},
    {"Output", "Output", 0.0f, &kOutputType, ParameterDescriptor::StructureFlags},
    {"Send1", "FX Send 1", 0.0f, &kSendType, 0},
    {"Send2", "FX Send 2", 0.0f, &kSendType, 0},
};

// In LayerRow order and used for both layers of a pad. The assertion below checks the count, not
// the order.
const RowText kLayerRowTexts[] = {
    {"Start", "Start", 0.0f, &k7types::percent, 0},
    {"StartVel", "Vel Start", 0.0f, &k7types::percent, 0},
    {"StartRnd", "Random Start", 0.0f, &k7types::onOff, 0},
    {"End", "End", 1.0f, &k7types::percent, 0},
    {"Reverse", "Reverse", 0.0f, &k7types::onOff, 0},
    {"Pitch", "Pitch", 0.5f, &kPitchType, 0},
    {"PitchEnvDepth", "Pitch Env", 1.0f, &k7types::bipolarPercent, 0},
    {"PitchEnvVel", "Pitch Env Vel", 0.0f, &k7types::percent, 0},
    {"Cutoff", "Cutoff", 0.5f, &k7types::bipolarPercent, 0},
    {"FiltEnvDepth", "Filter Env", 1.0f, &k7types::bipolarPercent, 0},
    {"FiltEnvVel", "Filter Env Vel", 0.0f, &k7types::percent, 0},
    {"FilterOn", "Filter", 1.0f, &k7types::onOff, 0},
    {"FilterMode", "Filter Mode", 0.0f, &kFilterModeType, ParameterDescriptor::StructureFlags},
    {"Level", "Level", 0.5f, &k7types::level12dB, 0},
    {"LevelVel", "Vel Sens", 0.95f, &k7types::bipolarPercent, 0},
    {"Dummy1", nullptr, 0.0f, &kPlainType, 0},
    {"Dummy2", nullptr, 0.0f, &kPlainType, 0},
    {"Pan", "Pan", 0.5f, &k7types::bipolarPercent, 0},
    {"Dummy4", nullptr, 0.5f, &kPlainType, 0},
};
static_assert(sizeof(kLayerRowTexts) / sizeof(kLayerRowTexts[0]) == LayerRows, "one text per layer row");

// In DataRow order, WaveInfo to AmpCurve. The flags below run parallel to it: WaveInfo, Wave and
// Name are texts, the view and the curves are not.
const char* const kLayerDataSuffixes[] = {"WaveInfo", "Wave", "View", "Name", "PitchCurve", "FiltCurve", "AmpCurve"};
const bool kLayerDataIsText[] = {true, true, false, true, false, false, false};

std::vector<ParameterDescriptor> build()
{
    // Strings for identifiers and labels; a deque never moves its elements.
    static std::deque<std::string> strings;
    // Returns a pointer into the stored string, so a descriptor can keep it as a plain const
    // char*. A container that moves its strings would leave earlier pointers dangling, since short
    // strings may hold their characters inside the object.
    auto keep = [](std::string s) { return (strings.push_back(std::move(s)), strings.back().c_str()); };

    std::vector<ParameterDescriptor> rows(RowCount);
    // Writes a descriptor at the position equal to its index, so rows can be filled in any order.
    // An index that no call covers would remain an empty descriptor.
    auto row = [&](int index, const char* id, float def, const char* label, const qvParameterType* type,
                   int32_t flags = 0, uint32_t kind = ParameterDescriptor::Ordinary) {
        rows[std::size_t(index)] = {index, id, kind, def, label, type, nullptr, flags};
    };
    row(BaseKey, "BaseKey", 0.378f, "Base Key", &k7types::note);
    row(PadSolo, "PadSolo", 0.0f, "Pad Solo", &kPadSoloType);
    row(Pitch, "Pitch", 0.5f, "Pitch", &kPitchType);
    row(Cutoff, "Cutoff", 1.0f, "Cutoff", &k7types::percent);
    row(Decay, "Decay", 1.0f, "Decay", &k7types::percent);

    for (int p = 0; p < PadCount; ++p) {
        const std::string letter(1, char('A' + p));
        const std::string padLabel = "Pad " + std::to_string(p + 1) + " ";
        // Identifiers carry the pad's letter and labels its number: for the first pad and "Poly"
        // they are "A_Poly" and "Pad 1 Poly".
        auto padRowOf = [&](int r, const RowText& t) {
            row(padRow(p, r), keep(letter + "_" + t.suffix), t.defaultValue, keep(padLabel + t.label), t.type,
                t.flags);
        };
        for (int r = 0; r < FirstSlot; ++r)
            padRowOf(r, kPadRowTexts[r]);
        // The second slot of pad A starts at row 5 + 10 + 8 = 23 with "A_FX2On", then "A_FX2Alg",
        // then "A_FX2p1" to "A_FX2p6".
        for (int s = 0; s < SlotCount; ++s) {
            const std::string fx = "FX" + std::to_string(s + 1);
            row(slotRow(p, s, SlotOn), keep(letter + "_" + fx + "On"), 1.0f, keep(padLabel + fx), &k7types::onOff);
            row(slotRow(p, s, SlotType), keep(letter + "_" + fx + "Alg"), 0.0f, keep(padLabel + fx + " Type"),
                &kSlotTypeList, ParameterDescriptor::StructureFlags);
            for (int v = 0; v < SlotValues; ++v) {
                // The label and type follow the slot's effect (the instance's rows).
                const PerVoiceFxParams::ParameterInfo blank = PerVoiceFxParams::parameterInfo(PerVoiceFxType::None, v);
                row(slotRow(p, s, SlotFirstValue + v), keep(letter + "_" + fx + "p" + std::to_string(v + 1)), 0.5f,
                    blank.label, blank.type);
            }
        }
        for (int r = Level; r < Length; ++r)
            padRowOf(r, kPadTailTexts[r - Level]);
        // This label has no pad prefix, so it reads the same for all sixteen pads.
        row(padRow(p, Length), keep(letter + "_Length"), 1.0f, "Length", &k7types::percent);
        const float dummyDefaults[] = {0.0f, 0.5f, 0.5f};
        for (int d = 0; d < 3; ++d) {
            const std::string n = std::to_string(d + 2);
            row(padRow(p, Dummy2 + d), keep(letter + "_Dummy" + n), dummyDefaults[d], keep("Dummy " + n), &kPlainType);
        }
        // The layer is a digit in identifiers and a letter in labels: "A1_Start" is shown as "Pad
        // 1 A Start".
        for (int l = 0; l < LayerCount; ++l) {
            const std::string prefix = letter + std::to_string(l + 1) + "_";
            const std::string layerLabel = padLabel + (l == 0 ? "A " : "B ");
            for (int k = 0; k < LayerRows; ++k) {
                const RowText& t = kLayerRowTexts[k];
                // A null label becomes "Dummy " and whatever follows the suffix's first five
                // characters, so "Dummy1" gives "Dummy 1". A suffix without a label must therefore
                // begin with "Dummy".
                const char* label = t.label ? keep(layerLabel + t.label)
                                            : keep(std::string("Dummy ") + std::string(t.suffix).substr(5));
                row(layerRow(p, l, k), keep(prefix + t.suffix), t.defaultValue, label, t.type, t.flags);
            }
            // Data rows have neither label nor type; the kind tells texts from the rest.
            for (int j = 0; j < LayerDataRows; ++j) {
                const uint32_t kind = kLayerDataIsText[j] ? uint32_t(ParameterDescriptor::Text)
                                                          : uint32_t(ParameterDescriptor::Ordinary);
                row(layerDataRow(p, l, j), keep(prefix + kLayerDataSuffixes[j]), 0.0f, nullptr, nullptr, 0, kind);
            }
        }
        row(dataRow(p, LastPreset), keep(letter + "_LastPreset"), 0.0f, nullptr, nullptr, 0, ParameterDescriptor::Text);
    }
    row(DeGlitch, "DeGlitch", 0.0f, "De-Glitch Startpoint", &k7types::onOff);
    row(LengthOn, "LengthOn", 0.0f, "Enable per-pad Length", &k7types::onOff);
    row(MakeKitFromLoop, "MAKE_KIT_FROM_LOOP", 0.0f, nullptr, nullptr, 0, ParameterDescriptor::Text);
    return rows;
}

} // namespace

const std::vector<ParameterDescriptor>& table()
{
    // A local static is initialised once even if several threads make the first call together.
    static const std::vector<ParameterDescriptor> rows = build();
    return rows;
}

// Index 188 gives 183 past FirstPadRow: pad 2, row 21, which is slot 1, within 3. Index 72 is pad
// 0, row 67: layer 1, within 5 (LayerPitch). Global rows, the three rows at the end and an index
// outside the table return Global with all other fields at -1.
Place placeOf(int index)
{
    Place place;
    if (index >= FirstPadRow && index < AutomatableCount) {
        place.kind = Place::Pad;
        place.pad = (index - FirstPadRow) / PadRows;
        place.row = (index - FirstPadRow) % PadRows;
        // Rows from Level to Dummy4 lie between the slots and the layers and match neither branch,
        // so slot, layer and within stay -1.
        if (place.row >= FirstSlot && place.row < Level) {
            place.slot = (place.row - FirstSlot) / SlotRows;
            place.within = (place.row - FirstSlot) % SlotRows;
        } else if (place.row >= FirstLayer) {
            place.layer = (place.row - FirstLayer) / LayerRows;
            place.within = (place.row - FirstLayer) % LayerRows;
        }
    } else if (index >= FirstDataRow && index < DeGlitch) {
        place.kind = Place::Data;
        place.pad = (index - FirstDataRow) / DataRows;
        place.row = (index - FirstDataRow) % DataRows;
        // LastPreset belongs to the pad, not to a layer; dividing its 14 by 7 would name a third
        // layer.
        if (place.row < LastPreset) {
            place.layer = place.row / LayerDataRows;
            place.within = place.row % LayerDataRows;
        }
    }
    return place;
}

} // namespace drumrows
