#pragma once
// The arithmetic of a recorded take, apart from any thread or state: the
// quantise grid ("QuantizeGrid" index -> snapping step and shortest note),
// snapping a note's start and end, the clean-up of a take's notes, and the
// whole bars a new clip gets when the take is committed.
//
// Times are beats on the clip's content time line.
//
// Threads: none of its own (the recorder calls it on the GUI thread).

#include "dsp/ClipEvent.h"

#include <vector>

namespace takegrid {

/// Entries of "QuantizeGrid", in order.
enum class Grid : int {
    Quarter = 0,
    Eighth = 1,
    Sixteenth = 2,
    ThirtySecond = 3,
    Separator = 4, ///< the list's divider: no grid
    QuarterTriplet = 5,
    EighthTriplet = 6,
    SixteenthTriplet = 7,
};
constexpr int kGridCount = 8;

/// The snapping step of a grid index; 0 for the divider and for an index
/// outside the list (no snapping).
double snapStep(int gridIndex);
/// The shortest note a quantised take keeps; 0 for the divider and for an
/// index outside the list.
double minimumLength(int gridIndex);

/// Start steps when "Quantize" is off: practically no snapping.
constexpr double kUnquantizedStep = 0.000001;

/// Where a note came from decides how it snaps.
enum class SnapMode {
    /// Played notes: onto the chosen grid.
    Grid,
    /// Notes the MIDI processors made: onto eighths or sixth-beats, and only
    /// when they lie within 0.01 beat of one (they are on a grid already,
    /// up to the rounding of a block).
    Free,
};

struct SnapSettings
{
    int gridIndex = int(Grid::Sixteenth);
    bool quantize = true;
};

/// A start snapped by `mode`.
double snapStart(double start, SnapMode mode, const SnapSettings& settings);
/// An end snapped by `mode` (the grid's step whether or not "Quantize" is on).
double snapEnd(double end, SnapMode mode, const SnapSettings& settings);

/// Sorts `records` by start (stable), then removes (notes only; other
/// kinds stay as they are): notes shorter than 0.008 beat (played input,
/// `liveInput`) or 0.001 beat; with `liveInput`, notes starting after
/// `startLimit` - 0.07; of two notes of one pitch starting within 0.0001
/// beat, the one with the smaller record id. Then a note that overlaps the
/// next note of its pitch ends where that one starts. True when a note was
/// removed or shortened.
bool removeShortAndDuplicateNotes(std::vector<ClipEvent>& records, double startLimit, bool liveInput);

/// Stable order by start.
void sortByTime(std::vector<ClipEvent>& records);

/// The whole bars a new clip gets at commit: enough bars for every note's
/// start and end (a note reaching less than 0.3 bar into a bar does not
/// claim it), an odd count above 2 raised to even when a note starts beyond
/// it, then capped by the played length `playedBeats` rounded to a bar line
/// (half a beat of tolerance). At least 0; the caller makes it at least one
/// bar. `barLength` is beats per bar (above 0).
int commitBars(const std::vector<ClipEvent>& records, double barLength, double playedBeats);

} // namespace takegrid
