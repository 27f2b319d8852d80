/*
 * Holds the constant table that describes the instance's master parameters, one row for each index
 * of K7InstanceParameter. Numeric rows pair a default on a 0..1 scale with the type that gives it
 * meaning, while the text rows, 15 to 22, carry an identifier and no label or type. table() hands
 * out the first row for callers to index.
 */
#include "K7Instance/K7InstanceParameters.h"

#include "K7Engine/EngineParameterTypes.h"

namespace {

constexpr uint32_t kInstanceOrdinary = ParameterDescriptor::Ordinary;
constexpr uint32_t kInstanceText = ParameterDescriptor::Text;

// The argument i just fills the index field; a row's place in the list decides where it lands, so
// the two must agree. Defaults are normalised: controller 91 is 91 / 119 = 0.764706 and note 24 is
// 24 / 127 = 0.188976.
#define K7_INSTANCE_ROW(i, id, def, label, type) \
    {i, id, kInstanceOrdinary, def, label, &k7types::type, nullptr, 0}
// Label and type are null here, so code that walks the table must test them before use.
#define K7_INSTANCE_TEXT(i, id) {i, id, kInstanceText, 0.0f, nullptr, nullptr, nullptr, 0}

// The smart knobs' controllers by default: CC 91, 93, 74, 71, 73 and 72 of
// the 0..119 range; the keyswitches start at notes 24 and 84 (drums).
const ParameterDescriptor kInstanceTable[K7InstanceParameter::Count] = {
    K7_INSTANCE_ROW(0, "MasterVolume", 0.5f, "Master Volume", level12dB),
    K7_INSTANCE_ROW(1, "MasterFineTune", 0.5f, "Master Fine Tune", fineTune),
    K7_INSTANCE_ROW(2, "MasterTranspose", 0.5f, "Master Transpose", masterTranspose),
    K7_INSTANCE_ROW(3, "MaxPolyphony", 1.0f, "Max Polyphony", maxPolyphony),
    K7_INSTANCE_ROW(4, "BypassAllFX", 0.0f, "Bypass All Effects", onOff),
    K7_INSTANCE_ROW(5, "Knob1DefaultCC", 0.764706f, "Smart Knob 1 CC", knobDefaultCC),
    K7_INSTANCE_ROW(6, "Knob2DefaultCC", 0.781513f, "Smart Knob 2 CC", knobDefaultCC),
    K7_INSTANCE_ROW(7, "Knob3DefaultCC", 0.621849f, "Smart Knob 3 CC", knobDefaultCC),
    K7_INSTANCE_ROW(8, "Knob4DefaultCC", 0.596639f, "Smart Knob 4 CC", knobDefaultCC),
    K7_INSTANCE_ROW(9, "Knob5DefaultCC", 0.613445f, "Smart Knob 5 CC", knobDefaultCC),
    K7_INSTANCE_ROW(10, "Knob6DefaultCC", 0.605042f, "Smart Knob 6 CC", knobDefaultCC),
    K7_INSTANCE_ROW(11, "KeyswitchStart", 0.188976f, "Keyswitch Start", note),
    K7_INSTANCE_ROW(12, "KeyswitchDrums", 0.661417f, "Keyswitch Start (Drums)", note),
    K7_INSTANCE_ROW(13, "OctaveDisplay", 0.5f, "Label Middle C as", octaveDisplay),
    K7_INSTANCE_ROW(14, "MaxCPUUsage", 1.0f, "Max CPU Usage", maxCPUUsage),
    K7_INSTANCE_TEXT(15, "ViewGroupName1"),
    K7_INSTANCE_TEXT(16, "ViewGroupName2"),
    K7_INSTANCE_TEXT(17, "ViewGroupName3"),
    K7_INSTANCE_TEXT(18, "ViewGroupName4"),
    K7_INSTANCE_TEXT(19, "ViewGroupName5"),
    K7_INSTANCE_TEXT(20, "ViewGroupName6"),
    K7_INSTANCE_TEXT(21, "ViewGroupName7"),
    K7_INSTANCE_TEXT(22, "ViewGroupName8"),
};

#undef K7_INSTANCE_ROW
#undef K7_INSTANCE_TEXT

} // namespace

// The array has static storage, so the pointer stays valid; it carries no length, and indices must
// stay below Count.
const ParameterDescriptor* K7InstanceParameter::table()
{
    return kInstanceTable;
}
