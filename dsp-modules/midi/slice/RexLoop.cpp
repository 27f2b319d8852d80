/*
 * Stores, checks and shuffles the slices of a REX loop. Rows are packed as a short header plus the
 * used records, and unpackRexBlock admits only finite values, which the sorting and gap measuring
 * in the shuffle rely on. RexShuffle::run works on the live block with the imported one as its
 * reference: its counter picks a recipe, which may move slices in time, then repeat neighbouring
 * keys, then replace keys at random. The steps run in that order on the same records, so each sees
 * the result of the one before.
 */
#include "slice/RexLoop.h"

#include "K7Base/k7Random.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace slice {

namespace {

// The count and the loop length, four bytes each.
constexpr int kRexRowHeader = 8;

// Each record from the backup, its mute flag kept.
void resetKeepingMutes(RexVariationBlock& live, const RexVariationBlock& backup)
{
    for (int i = 0; i < live.count && i < RexVariationBlock::MaxSlices; ++i) {
        // The flag stays with the position, whichever record is copied into it.
        const int32_t flags = live.slices[i].flags;
        live.slices[i] = backup.slices[i];
        live.slices[i].flags = flags;
    }
}

// The smallest gap between consecutive active slices, the last measured to
// the loop end.
double smallestGap(const RexVariationBlock& b, int active)
{
    // Remains the result when no slice is active, so any wanted gap is met.
    double gap = std::numeric_limits<double>::max();
    for (int i = 0; i < active; ++i) {
        // Needs the slices sorted by start. On the sixteenth grid every gap is 0.25, the last
        // being 4 - 3.75.
        const double end = i + 1 < active ? b.slices[i + 1].start : b.loopLength;
        gap = std::min(gap, end - double(b.slices[i].start));
    }
    return gap;
}

void resetKeys(RexVariationBlock& b, int active)
{
    // About one slice in five keeps the key it carries; the others are numbered by their present
    // position.
    for (int i = 0; i < active; ++i)
        if (k7Random() > 0.2f)
            b.slices[i].key = uint8_t(i + 24);
}

} // namespace

// Indexed by the shuffle's counter, so the order of the rows is the order in which successive
// shuffles use them.
const ShuffleRecipe kShuffleRecipes[10] = {
    {false, false, true}, {false, true, true}, {false, true, true},  {true, false, false}, {false, false, true},
    {true, false, true},  {false, true, true}, {true, true, false}, {false, false, true}, {true, true, true},
};

RexVariationBlock sixteenthGrid()
{
    RexVariationBlock b;
    b.count = 16;
    for (int i = 0; i < 16; ++i) {
        b.slices[i].key = uint8_t(24 + i);
        b.slices[i].sliceIndex = i;
        b.slices[i].start = 0.25f * float(i);
    }
    return b;
}

int packedRexSize(const RexVariationBlock& b)
{
    // Sixteen slices take 8 + 16 * 40 = 648 bytes; all 92 fill the whole block of 3688.
    return kRexRowHeader + std::clamp(int(b.count), 0, RexVariationBlock::MaxSlices) * int(sizeof(RexSliceRecord));
}

bool unpackRexBlock(const void* data, int length, RexVariationBlock& out)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (!bytes || length < kRexRowHeader || length > int(sizeof(RexVariationBlock)))
        return false;
    // Filled and checked apart from `out`, which is written only once everything has passed.
    RexVariationBlock b;
    std::memcpy(&b.count, bytes, 4);
    std::memcpy(&b.loopLength, bytes + 4, 4);
    // The count is tested itself because packedRexSize clamps it; bytes beyond the packed size are
    // accepted.
    if (b.count < 0 || b.count > RexVariationBlock::MaxSlices || length < packedRexSize(b)
        || !std::isfinite(b.loopLength) || b.loopLength < 0.0f)
        return false;
    std::memcpy(b.slices, bytes + kRexRowHeader, std::size_t(b.count) * sizeof(RexSliceRecord));
    for (int i = 0; i < b.count; ++i)
        if (!std::isfinite(b.slices[i].start) || !std::isfinite(b.slices[i].pitchOffset))
            return false;
    out = b;
    return true;
}

double importedRexLoopLength(double beats)
{
    // 5 beats give trunc(-1.25) = -1 and so 2 * 4 = 8; 4.05 is returned unchanged.
    if (std::fmod(beats, 4.0) > 0.1)
        return (1.0 - std::trunc(-beats / 4.0)) * 4.0;
    return beats;
}

void RexShuffle::run(RexVariationBlock& live, const RexVariationBlock& backup, int activeCount)
{
    const int r = m_counter;
    const int active = std::clamp(activeCount, 0, std::min(int(live.count), RexVariationBlock::MaxSlices));
    // Counters 0 and 6 build on the previous result. 3 and 9 skip this too, but their timing step
    // resets the block itself.
    if (r % 3 != 0)
        resetKeepingMutes(live, backup);
    // The 0.1 lets a loop just short of a bar count as whole: 3.95 beats give 1.
    const int bars = int((live.loopLength + 0.1) * 0.25);
    // Without a whole bar no region can move: the timing step is skipped.
    const bool timing = kShuffleRecipes[r].timing && bars > 0 && active > 1;
    if (timing) {
        // On the sixteenth grid this asks for gaps of at least 0.175 beats.
        const double wanted = 0.7 * smallestGap(backup, std::min(active, int(backup.count)));
        double shift = 0.0;
        for (int attempt = 0; attempt < MaxAttempts; ++attempt) {
            // Each attempt starts afresh, while the passes within one add up.
            resetKeepingMutes(live, backup);
            // A second pass comes in about one attempt in three.
            const int passes = 1 + int(1.5f * k7Random());
            for (int pass = 0; pass < passes; ++pass) {
                const double x = k7Random();
                const double y = k7Random();
                const double z = k7Random();
                // Two windows of equal width w, one in each half of the bar, trade places. With x
                // = 0.25, y = 0.2 and z = 0.8 they start at 0.3 and 3.2, and the shift is
                // floor(5.8) / 2 = 2.5: a slice at 0.5 goes to 3.0, one at 3.5 to 1.0.
                const double w = 2.0 * x;
                const double a = y * (2.0 - 2.0 * x);
                const double b = 2.0 + z * (2.0 - 2.0 * x);
                for (int n = 0; n < bars; ++n) {
                    const double regionA = 4.0 * n + a;
                    const double regionB = 4.0 * n + b;
                    shift = std::floor((regionB - regionA) * 2.0) * 0.5;
                    for (int i = 0; i < active; ++i) {
                        RexSliceRecord& s = live.slices[i];
                        if (regionA <= s.start && s.start <= regionA + w)
                            s.start = float(s.start + shift);
                        else if (regionB <= s.start && s.start <= regionB + w)
                            s.start = float(s.start - shift);
                    }
                }
                // The gap check and the numbering in resetKeys both need this order.
                std::stable_sort(live.slices, live.slices + active,
                                 [](const RexSliceRecord& p, const RexSliceRecord& q) { return p.start < q.start; });
                resetKeys(live, active);
            }
            // Shifts come in half beats, so this asks for at least one whole beat.
            if (smallestGap(live, active) >= wanted && shift >= 0.6)
                break;
        }
    }
    if (kShuffleRecipes[r].repeat) {
        // The timing step has already reset the keys after its last sort.
        if (!timing)
            resetKeys(live, active);
        for (int i = 1; i < active; ++i) {
            const float x = k7Random();
            // Above 0.98 the next slice copies the key as well: 24, 25, 26 become 24, 24, 24.
            if (x > 0.95f) {
                live.slices[i].key = live.slices[i - 1].key;
                if (x > 0.98f && i + 1 < active)
                    live.slices[i + 1].key = live.slices[i - 1].key;
            }
        }
    }
    if (kShuffleRecipes[r].replace) {
        for (int i = 0; i < active; ++i) {
            const float x = k7Random();
            if (x <= 0.8f)
                continue;
            // The 0.1 keeps the pick inside the active slices: with 16, a draw of 1 gives 15 and
            // key 39.
            const uint8_t key = uint8_t(int(k7Random() * (float(active) - 0.1f)) + 24);
            live.slices[i].key = key;
            const double start = live.slices[i].start;
            const bool late = std::fmod(start, 4.0) > 3.3;
            // In the last 0.7 beats of a bar the new key spreads less often.
            if (x > (late ? 0.92f : 0.85f)) {
                // The window reaches 0.05 beats either side and ignores the bar: from a start of
                // 1.0 it also catches a slice at 5.0.
                double c = start - 0.05;
                if (c >= 0.0)
                    c = std::fmod(c, 4.0);
                for (int k = 0; k < active; ++k) {
                    const double m = std::fmod(double(live.slices[k].start), 4.0);
                    if (m > c && m < c + 0.1)
                        live.slices[k].key = key;
                }
            }
        }
    }
    // Moves on even when the timing step was skipped, and returns to 0 after 9.
    m_counter = (r + 1) % 10;
}

} // namespace slice
