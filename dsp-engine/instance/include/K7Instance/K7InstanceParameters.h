#pragma once
// The instance's 23 master parameters: indexes and the static table. Rows
// 0..14 are automatable; 15..22 are the eight view group names, text rows
// exchanged through setData/getData with the row index as the id.

#include "K7Engine/ParameterDescriptor.h"

namespace K7InstanceParameter {

enum Index : int {
    MasterVolume = 0, MasterFineTune, MasterTranspose, MaxPolyphony, BypassAllFX,
    Knob1DefaultCC, Knob2DefaultCC, Knob3DefaultCC, Knob4DefaultCC, Knob5DefaultCC, Knob6DefaultCC,
    KeyswitchStart, KeyswitchDrums, OctaveDisplay, MaxCPUUsage,
    ViewGroupName1, ViewGroupName2, ViewGroupName3, ViewGroupName4,
    ViewGroupName5, ViewGroupName6, ViewGroupName7, ViewGroupName8,
    Count
};

constexpr int AutomatableCount = MaxCPUUsage + 1;
constexpr int ViewGroupCount = ViewGroupName8 - ViewGroupName1 + 1;
static_assert(Count == 23 && AutomatableCount == 15, "the instance has 23 parameters, 15 automatable");

/// The static table of Count rows.
const ParameterDescriptor* table();

} // namespace K7InstanceParameter
