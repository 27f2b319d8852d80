#pragma once
// The slice sequencer's pattern: up to 208 steps, each naming a slice of a
// sliced loop with its own level, pitch, pan, filter, decay and reverse
// flag, over a loop of at most 16 beats. The step and pattern records are
// the stored row layout (little-endian, as the rows are written).

#include <cstdint>

namespace slice {

struct SliceSeqStep
{
    enum Flag : int32_t {
        Muted = 1 << 0,
        Reversed = 1 << 2,
        Audition = 1 << 3,
    };

    /// Beats from the pattern start.
    float start = 0.0f;
    /// Sounds as key slice + 48.
    int32_t slice = 0;
    /// Low byte used; carried through unchanged.
    int32_t tag = 0;
    int32_t flags = 0;
    float level = 0.78f;
    /// -1..1, times 24 semitones.
    float pitch = 0.0f;
    /// -1..1.
    float pan = 0.0f;
    float filter = 1.0f;
    float decay = 1.0f;
    int32_t zero[3] = {};

    bool muted() const { return (flags & Muted) != 0; }
    bool reversed() const { return (flags & Reversed) != 0; }
};
static_assert(sizeof(SliceSeqStep) == 48, "stored step layout");

struct SliceSeqPattern
{
    static constexpr int MaxSteps = 208;
    static constexpr float MaxLoopEnd = 16.0f;

    int32_t count = 0;
    /// The pattern length in beats.
    float loopEnd = 4.0f;
    SliceSeqStep steps[MaxSteps];
    float loopStart = 0.0f;
};
static_assert(sizeof(SliceSeqPattern) == 9996, "stored pattern layout");

/// A pattern with the step indexes its loop plays between, recomputed by
/// refresh after every change.
struct SlicePattern
{
    /// Loops shorter than this play nothing: wrapping by them could not end.
    static constexpr double ShortestLoop = 0.01;

    SliceSeqPattern image;
    /// The first step at or after the loop start (-1: none before the end).
    int loopStartIndex = 0;
    /// The first step past the loop end, else the count.
    int loopEndIndex = 0;

    double loopLength() const { return double(image.loopEnd) - double(image.loopStart); }
    /// No steps, or a loop too short to play.
    bool silent() const { return image.count <= 0 || loopLength() < ShortestLoop; }
    void refresh();
};

/// The row bytes of a pattern: count, loop end, the count steps, then the
/// loop start (count x 48 + 12 bytes).
int packedSize(const SliceSeqPattern& p);
void packPattern(const SliceSeqPattern& p, uint8_t* out);
/// Reads a row into `out`; false, `out` untouched, for a short or
/// over-long row, a count outside 0..208, a loop outside 0..16 beats or a
/// value that is not a number. The steps are put in start order.
bool unpackPattern(const void* data, int length, SlicePattern& out);

/// Removes the steps of `slice` and renumbers the slices above it down by
/// one, keeping the loop; false when nothing changed.
bool deleteSlice(SlicePattern& p, int slice);

} // namespace slice
