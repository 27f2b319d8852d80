#pragma once
// Chord patterns: short rhythmic patterns of steps, each step saying which
// notes of the current chord sound (the whole chord strummed, the bass, an
// arpeggio position, ...), when, how loud and for how long. The byte layout
// is that of the patch's data rows, little-endian, and binding.
//
// A start and the first later end with the same step key form one step. A
// start of step key 0 is an empty step that playback does not begin on; a
// muted step plays nothing.
//
// ChordPatternBank hands the twelve patterns from the control thread (rows,
// imports, edits) to the audio thread (playback): an edit publishes a new
// copy of the pattern, the audio thread takes it at the start of a block,
// and the old copy is freed once the audio thread has moved past it.

#include "K7Midi/PatternBank.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace chord {

struct ChordStep
{
    /// 0x90 a step start, 0x80 a step end.
    uint8_t status = 0;
    /// What the step plays (see ChordSteps.h).
    uint8_t key = 0;
    /// 1..127 in a start; 0 in an end.
    uint8_t velocity = 0;
    /// A start's strum: 0 random spacing, 1 even upward, 2 and above even
    /// downward; 0 in an end.
    uint8_t strum = 0;
    /// Beats from the pattern start.
    float time = 0.0f;
    /// Bit 0: muted.
    int32_t flags = 0;

    static constexpr uint8_t Start = 0x90;
    static constexpr uint8_t End = 0x80;
    static constexpr int32_t Muted = 1;

    bool isStart() const { return status == Start; }
    bool isEnd() const { return status == End; }
    bool muted() const { return (flags & Muted) != 0; }
    /// A start that playback may begin on: not an empty step.
    bool playable() const { return isStart() && key != 0; }
};
static_assert(sizeof(ChordStep) == 12 && offsetof(ChordStep, time) == 4 && offsetof(ChordStep, flags) == 8,
              "chord step layout");

struct ChordPattern
{
    static constexpr int MaxSteps = 512;
    static constexpr int HeaderBytes = 12;
    /// Loop ends and step times lie within this many beats.
    static constexpr float MaxBeats = 4096.0f;

    int32_t count = 0;
    float loopStart = 0.0f;
    /// 4 beats in an empty pattern.
    float loopEnd = 4.0f;
    ChordStep steps[MaxSteps];

    /// Bytes of the row image: the header and the steps in use.
    int imageBytes() const { return HeaderBytes + int(sizeof(ChordStep)) * count; }
    float loopLength() const { return loopEnd - loopStart; }
    /// The first later end of step i's key; -1 when it has none.
    int endOf(int i) const;
    /// Empty: no steps, loop 0..4.
    void clear();
};
static_assert(sizeof(ChordPattern) == 6156 && offsetof(ChordPattern, steps) == 12, "chord pattern layout");

/// Reads a row image into `out`: true only for a whole, sane pattern (a
/// count of 0..512, the bytes for that many steps, finite step times in
/// order within 0..MaxBeats, a loop 0 <= start < end <= MaxBeats). `out` is
/// left as it was on failure.
bool readPatternImage(const void* data, int length, ChordPattern& out);

/// The twelve patterns, with the copy the audio thread plays.
using ChordPatternBank = K7PatternBank<ChordPattern, 12>;

} // namespace chord
