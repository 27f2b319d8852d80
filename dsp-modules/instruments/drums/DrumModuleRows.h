#pragma once
// The drum module's 1544 parameter rows and where each lives: five global
// rows, 81 rows for each of the 16 pads (its own settings, three effect
// slots, then 19 rows for each of its two sample layers), 15 data values
// per pad (texts, views and curves of its layers, its last preset), and the
// three rows at the end.
//
// The table is built once (identifiers and labels for every pad and layer)
// and copied into each instance, whose effect rows then show the label,
// default and type of the effect chosen in their slot.

#include "K7Engine/ParameterDescriptor.h"

#include <vector>

namespace drumrows {

constexpr int PadCount = 16;
constexpr int LayerCount = 2;
constexpr int SlotCount = 3;
constexpr int SlotValues = 6;

enum GlobalRow { BaseKey = 0, PadSolo, Pitch, Cutoff, Decay, GlobalRows };

constexpr int FirstPadRow = GlobalRows;
constexpr int PadRows = 81;
constexpr int LayerRows = 19;

/// A row's place within its pad's 81.
enum PadRow {
    Poly = 0, Group, Mute, Solo, PadPitch, PadCutoff, Reso, Hold, Release, EnvRateVel,
    FirstSlot = 10, // per slot: On, Type, six values (8 rows)
    Level = 34, Pan, Output, Send1, Send2, Length, Dummy2, Dummy3, Dummy4,
    FirstLayer = 43, // per layer: LayerRow (19 rows)
};
constexpr int SlotRows = 8;
enum SlotRow { SlotOn = 0, SlotType, SlotFirstValue };

enum LayerRow {
    Start = 0, StartVel, StartRnd, End, Reverse, LayerPitch, PitchEnvDepth, PitchEnvVel, LayerCutoff,
    FiltEnvDepth, FiltEnvVel, FilterOn, FilterMode, LayerLevel, LevelVel, LayerDummy1, LayerDummy2, LayerPan,
    LayerDummy4,
};

constexpr int AutomatableCount = FirstPadRow + PadCount * PadRows; // 1301
constexpr int DataRows = 15;

/// A pad's data values: seven per layer, then the last preset.
enum DataRow { WaveInfo = 0, Wave, View, Name, PitchCurve, FiltCurve, AmpCurve, LayerDataRows, LastPreset = 14 };

constexpr int FirstDataRow = AutomatableCount;
constexpr int DeGlitch = FirstDataRow + PadCount * DataRows; // 1541
constexpr int LengthOn = DeGlitch + 1;
constexpr int MakeKitFromLoop = LengthOn + 1;
constexpr int RowCount = MakeKitFromLoop + 1; // 1544

constexpr int padRow(int pad, int row) { return FirstPadRow + PadRows * pad + row; }
constexpr int slotRow(int pad, int slot, int row) { return padRow(pad, FirstSlot + SlotRows * slot + row); }
constexpr int layerRow(int pad, int layer, int row) { return padRow(pad, FirstLayer + LayerRows * layer + row); }
constexpr int dataRow(int pad, int row) { return FirstDataRow + DataRows * pad + row; }
constexpr int layerDataRow(int pad, int layer, int row) { return dataRow(pad, LayerDataRows * layer + row); }

/// Where an index lies. kind Pad: pad and row (PadRow numbering); kind
/// Data: pad and row (DataRow numbering); Global otherwise.
struct Place
{
    enum Kind { Global, Pad, Data } kind = Global;
    int pad = -1;
    int row = -1;
    /// For pad rows of a slot or a layer: which, and the row within it.
    int slot = -1;
    int layer = -1;
    int within = -1;
};
Place placeOf(int index);

/// The table as every instance starts with it (built once; the strings live
/// as long as the program).
const std::vector<ParameterDescriptor>& table();

} // namespace drumrows

static_assert(drumrows::AutomatableCount == 1301 && drumrows::RowCount == 1544, "the drum module's row count");
static_assert(drumrows::FirstLayer + drumrows::LayerCount * drumrows::LayerRows == drumrows::PadRows,
              "layers end the pad's rows");
static_assert(drumrows::FirstSlot + drumrows::SlotCount * drumrows::SlotRows == drumrows::Level, "three slots");
