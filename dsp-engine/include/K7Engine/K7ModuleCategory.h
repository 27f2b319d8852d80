#pragma once
// The registry category of a module type: the role a part of that type plays
// in a patch. The values are the registry table's category numbers.

#include <cstdint>

enum class K7ModuleCategory : int32_t {
    /// No category: an unknown type name, or a part record whose module was
    /// not created.
    None = -1,
    /// Runs the parts nested under it and passes them MIDI.
    Group = 0,
    /// Makes or changes MIDI for the parts nested under it and runs them.
    MidiProcessor = 1,
    Instrument = 2,
    /// An effect that takes MIDI.
    MidiEffect = 3,
    Effect = 4,
};

/// Parts of these categories receive MIDI: groups to effects that take MIDI.
constexpr bool k7ReceivesMidi(K7ModuleCategory category)
{
    return category >= K7ModuleCategory::Group && category <= K7ModuleCategory::MidiEffect;
}

/// Parts of these categories pass MIDI to the parts nested under them.
constexpr bool k7IsMidiSource(K7ModuleCategory category)
{
    return category == K7ModuleCategory::Group || category == K7ModuleCategory::MidiProcessor;
}
