#pragma once
// The REX loop player's variation: up to 92 slices of a loop, each the head
// of the note it will queue plus its start in beats and a mute flag. The
// records are the stored row layout (little-endian).

#include <cstdint>

namespace slice {

struct RexSliceRecord
{
    enum Kind : uint8_t { Note = 0x10, Rest = 0x80 };
    enum Flag : int32_t { Muted = 1 };

    uint8_t kind = Note;
    /// The slice it sounds, as key slice + 24.
    uint8_t key = 24;
    uint8_t velocity = 100;
    uint8_t zero = 0;
    int32_t keyOffset = 0;
    float pitchOffset = 0.0f;
    float gain = 1.0f;
    uint8_t voiceFlag = 0;
    uint8_t reserved[3] = {};
    /// The slice index at import.
    int32_t sliceIndex = 0;
    int32_t tail[2] = {};
    /// Beats from the loop start.
    float start = 0.0f;
    int32_t flags = 0;

    bool muted() const { return (flags & Muted) != 0; }
};
static_assert(sizeof(RexSliceRecord) == 40, "stored slice layout");

struct RexVariationBlock
{
    static constexpr int MaxSlices = 92;

    int32_t count = 0;
    float loopLength = 4.0f;
    RexSliceRecord slices[MaxSlices];
};
static_assert(sizeof(RexVariationBlock) == 3688, "stored variation layout");

/// Slices shorter than this loop play nothing: wrapping by them could not end.
constexpr double kShortestRexLoop = 0.01;

/// The one-bar grid of sixteen sixteenths (slices 0..15) a fresh player
/// restores to.
RexVariationBlock sixteenthGrid();

int packedRexSize(const RexVariationBlock& b);
/// Reads a row; false, `out` untouched, for a short or over-long row, a
/// count outside 0..92 or a value that is not a number.
bool unpackRexBlock(const void* data, int length, RexVariationBlock& out);

/// The loop length an import gives a REX loop of `beats`: the next whole
/// bar of four beats above it, unless it lies within 0.1 beat past one.
double importedRexLoopLength(double beats);

/// The ten shuffle recipes, by counter: which of the timing, repeat and
/// replace steps run (the REX player's shuffle and the slice sequencer's
/// randomisation follow the same ones).
struct ShuffleRecipe
{
    bool timing;
    bool repeat;
    bool replace;
};
extern const ShuffleRecipe kShuffleRecipes[10];

/// The shuffle: a counter of ten recipes of timing, repeat and replace
/// steps over the live block, drawing from k7Random.
class RexShuffle
{
public:
    /// Shuffles `live` (whose imported state is `backup`); the counter then
    /// moves on. `activeCount`: the slices that start within the loop.
    void run(RexVariationBlock& live, const RexVariationBlock& backup, int activeCount);
    int counter() const { return m_counter; }
    void setCounter(int r) { m_counter = ((r % 10) + 10) % 10; }

    /// Timing attempts before the last one is kept.
    static constexpr int MaxAttempts = 100;

private:
    int m_counter = 0;
};

} // namespace slice
