#pragma once
// What the MIDI contract suite needs to know of each module type: the keys
// that make it play, how long to let it play, the stops its behaviour
// gives it, and its data rows with a valid example of each.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace miditest {

/// The ways a musician or the host stops what a module plays.
enum class Stop {
    /// setData "stop".
    StopMessage,
    /// The engine's reset, setData 'K7zz'.
    Reset,
    /// The host's transport stops (streamInfoChanged flag 2).
    TransportStop,
    /// Controller 123 at the input.
    AllNotesOff,
    /// Every held key let go.
    KeysUp,
};
const char* stopName(Stop stop);

/// One data row: its id, a valid image, and where the image keeps a count
/// (int32) with the largest count it may hold, for the count + 1 case (-1:
/// no count).
struct DataRowFacts
{
    int id;
    std::vector<uint8_t> valid;
    int countAt = -1;
    int32_t capacity = 0;
    /// The row keeps whatever bytes it is given, as given (a file the
    /// module cannot read is kept and plays nothing).
    bool storedAsGiven = false;
};

struct MidiFacts
{
    /// Held from frame 0 (velocity 100), in this order.
    std::vector<int> keys;
    /// Frames played before a stop.
    int playFrames = 44100;
    /// Within this many frames after a stop every note has ended.
    int settleFrames = 44100;
    std::vector<Stop> stops;
    std::vector<DataRowFacts> rows;
    /// Messages sent before the keys (a pedal held down, say).
    std::vector<std::array<uint8_t, 3>> before = {};
    /// False for a part of the family that takes no MIDI and sends none
    /// (it serves its patch's other parts): the checks of what reaches the
    /// nested parts do not apply.
    bool takesMidi = true;
};

/// The facts of a registered MIDI module type; fails the test for a type
/// without a row.
const MidiFacts& midiFacts(const std::string& type);

} // namespace miditest
