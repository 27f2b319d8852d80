#pragma once
// The edits a chord pattern editor makes, on a pattern in the caller's
// hands (the control thread's copy, published whole afterwards).
//
// The editor sees a pattern as its steps ("cells"): cell n is the n-th start
// of the pattern, in event order, lasting to its end (the first later end
// of the same step key). It shows and sets the step key as one of five
// classes (StepClass). Edits that move or rebuild steps work on a list of
// ChordRecords (one per step) and write the list back as start/end pairs.
//
// No edit lets a pattern grow past its 512 events: an insertion, a copy to
// four bars or a bar paste whose result would not fit is refused and leaves
// the pattern as it was. Every edit leaves the events in time order, which
// is also what the pattern's data row must hold to be read back.
//
// Plain functions on plain data; no threads, no allocation beyond the
// record lists.

#include "chord/ChordPattern.h"

#include <cstdint>
#include <vector>

namespace chord {

/// The five classes an editor shows a step key as; Unknown for keys it
/// does not class.
enum class StepClass : int {
    Unknown = -1,
    /// Keys 8, 9: the lowest note.
    Bass = 0,
    /// Keys 10, 11.
    LowArpeggio = 1,
    /// Keys 12, 13.
    HighArpeggio = 2,
    /// Keys 0..7: a strum without the lowest note.
    UpperStrum = 3,
    /// Keys 14..22: a strum over every note.
    FullStrum = 4,
};

/// The class of a step key.
StepClass stepClassOf(int key);
/// The key written when a step is set to class `value` (0..4; any other
/// value writes the bass key).
int keyOfClass(int value);

/// A step as the rebuilding edits and the bar clipboard keep it.
struct ChordRecord
{
    /// Beats (from the bar start in the bar clipboard).
    float start = 0.0f;
    float length = 0.0f;
    uint8_t key = 0;
    uint8_t velocity = 0;
    uint8_t strum = 0;
    uint8_t pad = 0;
    int32_t flags = 0;
};
static_assert(sizeof(ChordRecord) == 16, "chord record layout");

/// The step starting at event i as a record; a start without an end lasts
/// to the loop end.
ChordRecord stepRecord(const ChordPattern& p, int i);

/// The event index of cell n (the n-th start); -1 when there is none.
int cellEvent(const ChordPattern& p, int n);
/// The number of starts.
int cellTotal(const ChordPattern& p);

/// Sorts the events by time (equal times keep their order); answers where
/// event `tracked` went (-1 stays -1).
int sortByTime(ChordPattern& p, int tracked);

/// Removes records of one step key that start together with, or inside,
/// an earlier-listed one; the protected record (index, or -1) is never
/// removed: the other one goes, or ends just before it. Answers the
/// protected record's new index.
int resolveOverlaps(std::vector<ChordRecord>& records, int protectedIndex);

// -- Cell edits (cell n; a cell that does not exist changes nothing, false)

bool setCellClass(ChordPattern& p, int n, int value);
bool setCellVelocity(ChordPattern& p, int n, int velocity);
bool setCellStrum(ChordPattern& p, int n, int strum);
bool setCellMuted(ChordPattern& p, int n, bool muted);
/// The step's end moves to start + length - 0.001, stopping before the
/// next start of its key (beat 16 when there is none).
bool setCellLength(ChordPattern& p, int n, float length);
/// Removes the start and its end.
bool deleteCell(ChordPattern& p, int n);
/// Moves the step to `time` with the key `key`; steps of that key it lands
/// on go, or end before it.
bool moveCell(ChordPattern& p, int n, float time, int key);

/// A new step of `key` at `time`, 0.249 beat long (ending before the next
/// start of its key), velocity 100. Answers its cell index; -1, nothing
/// changed, when it would start inside a step of the same key (from 0.05
/// beat before its start to 0.01 before its end) or the pattern is full.
int insertCell(ChordPattern& p, float time, int key);

// -- Loop and bar edits

/// From a fraction of 16 beats, onto whole beats, the loop at least one
/// beat long.
void setLoopStart(ChordPattern& p, float fraction);
void setLoopEnd(ChordPattern& p, float fraction);

/// Repeats the loop window over beats 0..16 and makes that the loop. False,
/// nothing changed, for a window shorter than a beat or a result past the
/// pattern's events.
bool copyPhraseToFourBars(ChordPattern& p);
/// The steps of bar m (beats 4m..4m+4), from the bar start.
std::vector<ChordRecord> copyBar(const ChordPattern& p, int bar);
/// Replaces the steps of bar m by the clipboard's. False, nothing changed,
/// for an empty clipboard or a result past the pattern's events.
bool pasteBar(ChordPattern& p, int bar, const std::vector<ChordRecord>& clipboard);

} // namespace chord
