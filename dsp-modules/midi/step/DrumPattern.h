#pragma once
// The simple drum sequencer's patterns: ten drum lanes of up to sixteen
// steps, each step on or off at one of three levels. The byte layouts are
// those of the module's memory and of its pattern rows, little-endian, and
// binding; the row ("packed pattern") keeps only the steps that differ
// from the default step.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace step {

struct DrumStep
{
    enum Level : int32_t { Soft = 0, Medium = 1, Full = 2 };

    /// Bit 0: the step sounds.
    int32_t flags = 0;
    int32_t level = Full;

    bool on() const { return (flags & 1) != 0; }
    bool operator==(const DrumStep& o) const { return flags == o.flags && level == o.level; }
};
static_assert(sizeof(DrumStep) == 8, "drum step layout");

struct DrumLane
{
    static constexpr int Steps = 16;
    static constexpr float Straight = 0.25f;
    static constexpr float Triplet = 1.0f / 3.0f;

    float stepLength = Straight;
    /// 16, or 12 in triplets.
    int32_t stepCount = Steps;
    /// 1 when any step is on.
    int32_t active = 0;
    DrumStep steps[Steps];

    bool anyOn() const;
};
static_assert(sizeof(DrumLane) == 140 && offsetof(DrumLane, steps) == 12, "drum lane layout");

struct DrumPattern
{
    static constexpr int Lanes = 10;

    float lengthBeats = 4.0f;
    int32_t reserved = 0;
    DrumLane lanes[Lanes];

    /// Every lane's active flag from its steps.
    void refresh();
    /// Straight (sixteen steps of a quarter beat) or triplet lanes (twelve
    /// of a third).
    void setTriplets(bool triplets);
};
static_assert(sizeof(DrumPattern) == 1408 && offsetof(DrumPattern, lanes) == 8, "drum pattern layout");

/// Bytes of an empty pattern's packed form, and of a full one's.
constexpr int MinPackedBytes = 8 + DrumPattern::Lanes * (12 + 2);
constexpr int MaxPackedBytes = MinPackedBytes + DrumPattern::Lanes * DrumLane::Steps * 8;

/// The packed form: the pattern header, then per lane its header, two mask
/// bytes of the steps that differ from the default step, and those steps.
std::vector<uint8_t> packPattern(const DrumPattern& pattern);
/// Reads a packed pattern into `out`: true only for a whole, sane one
/// (every part there and nothing after it, 1..16 steps of 1/64..1 beat,
/// levels 0..2). Off steps take level 2, the header's second word is 0 and
/// the active flags are recomputed. `out` is left as it was on failure.
bool unpackPattern(const void* data, int length, DrumPattern& out);

/// The module's initial pattern n (0..15).
DrumPattern initialDrumPattern(int n);

} // namespace step
