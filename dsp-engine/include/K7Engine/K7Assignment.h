#pragma once
// A controller assignment: what connects a source (a MIDI controller, a
// smart knob, a keyswitch, a drum pad or an automation lane) to one
// parameter of a patch or of one of its parts, and how a source value
// becomes that parameter's value (the mode).
//
// Sources are numbered as 198 slots in five groups, in this order:
// - CC 0..131: the MIDI controllers 0..127, then pitch bend (128), pitch
//   bend up (129), pitch bend down (130) and channel pressure (131);
// - Edit 0..5: the six smart knobs;
// - Keyswitch 0..31;
// - DrumPad 0..15;
// - AutoLane 0..11: the lanes of the automation module.
// The CC, Edit and Keyswitch slots (the first 170) can also carry a name.
//
// Documents name a source as "CC%d" (0-based) or "Edit%d", "Keyswitch%d",
// "DrumPad%d", "AutoLane%d" (1-based).
//
// An assignment's destination and range are fixed once it is published to
// the audio thread (K7AssignmentTable.h); its active flag and its state (the
// last source value, or the on/off of the latching modes) change on any
// thread as relaxed atomics.

#include "K7Engine/K7Relaxed.h"

#include <cstdint>

struct K7PartRecord;

enum class K7SourceGroup : int32_t { CC = 0, Edit = 1, Keyswitch = 2, DrumPad = 3, AutoLane = 4 };

namespace K7Source {

constexpr int CCCount = 132;
constexpr int EditCount = 6;
constexpr int KeyswitchCount = 32;
constexpr int DrumPadCount = 16;
constexpr int AutoLaneCount = 12;
/// Every slot of the five groups.
constexpr int Count = CCCount + EditCount + KeyswitchCount + DrumPadCount + AutoLaneCount;
/// The slots that can carry a name: CC, Edit and Keyswitch.
constexpr int NamedCount = CCCount + EditCount + KeyswitchCount;
static_assert(Count == 198, "198 source slots");

/// CC slots beyond the 128 MIDI controllers.
constexpr int PitchBend = 128;
constexpr int PitchBendUp = 129;
constexpr int PitchBendDown = 130;
constexpr int ChannelPressure = 131;

/// The slot of `index` (0-based) in `group`; -1 outside the group.
int slot(K7SourceGroup group, int index);
K7SourceGroup groupOf(int slot);
/// The 0-based index within the slot's group.
int indexOf(int slot);

/// The document name of a slot ("CC7", "Edit1", "Keyswitch32", ...) into
/// `out` (at least 16 characters).
void format(char* out, int size, int slot);
/// The slot a document names, recognised by the second letter ('C' CC,
/// 'd' Edit, 'e' Keyswitch, 'r' DrumPad, 'u' AutoLane) and the number after
/// the group's name; -1 when it names no slot or an index outside its group.
int parse(const char* text);

} // namespace K7Source

/// How a source value x becomes the destination's value.
enum class K7AssignMode : int32_t {
    Plain = 0,    // min + x (max - min)
    Switch,       // min below 0.5, max from 0.5
    Relative,     // an offset added to the destination's base value
    Proportional, // x
    Current,      // max on press (the selected keyswitch)
    Trigger,      // max on press
    Toggle,       // min and max in turn on each press
    Held,         // max while held, min on release
    Velocity,     // min + x (max - min) on press
    Glide,        // x
    DrumPad,      // x
};
constexpr int K7AssignModeCount = int(K7AssignMode::DrumPad) + 1;

/// "Switch" .. "DrumPad"; null for Plain, which documents leave out.
const char* k7AssignModeName(K7AssignMode mode);
/// The mode a document names, by its first letter (C Current, D DrumPad,
/// G Glide, H Held, P Proportional, R Relative, S Switch, Tr Trigger, other
/// T Toggle, V Velocity); Plain for anything else.
K7AssignMode k7ParseAssignMode(const char* text);

struct K7Assignment
{
    /// Maps a source value through the mode and the range; false (nothing
    /// to apply) when the assignment is inactive or the mode ignores x.
    /// Negative values are releases (a keyswitch let go). Updates the state
    /// as the mode says. Any thread.
    bool map(float x, float& out);
    /// A Relative assignment's share of its destination's value:
    /// 2 (min + (max - min) state) - 1, 0 at the defaults.
    float offset() const;
    /// Whether documents store the state (SourceValue) of this mode.
    bool savesState() const;
    /// Same destination, mode and range (the state and the flags aside).
    bool sameAs(const K7Assignment& other) const;

    /// The record whose parameter this sets: the patch's own record for
    /// patch parameters.
    K7PartRecord* record = nullptr;
    /// A parameter index, or the record's 'mute'/'solo' code.
    int32_t parameter = -1;
    float min = 0.0f;
    float max = 1.0f;
    K7AssignMode mode = K7AssignMode::Plain;
    /// Made by the patch itself; a loaded assignment on the same slot
    /// replaces it, and documents leave it out.
    bool isDefault = false;

    K7Relaxed<bool> active{true};
    /// The last source value, or 1/0 for the latching modes.
    K7Relaxed<float> state{0.5f};
};
