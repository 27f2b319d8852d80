/*
 * Finds the steps a loop plays between, turns patterns into stored rows and back, and takes a
 * slice out of a pattern. refresh relies on the steps being in start order. unpackPattern
 * therefore sorts before it refreshes, while deleteSlice keeps the order it finds and refreshes at
 * the end.
 */
#include "slice/SlicePattern.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace slice {

namespace {

// A step this close to the loop end belongs to the next round.
constexpr double kEndMargin = 0.05;
constexpr double kStartMargin = 0.01;
constexpr int kSliceRowHeader = 8;

bool finite(float v)
{
    return std::isfinite(v);
}

} // namespace

void SlicePattern::refresh()
{
    const int n = std::clamp(int(image.count), 0, SliceSeqPattern::MaxSteps);
    loopStartIndex = -1;
    for (int i = 0; i < n; ++i) {
        const double s = image.steps[i].start;
        if (s >= image.loopStart - kStartMargin) {
            // In a loop of 0..4 a first step at 3.96 lies past 3.95 and leaves the index at -1.
            // Later steps start no earlier, so the search ends here either way.
            if (s < image.loopEnd - kEndMargin)
                loopStartIndex = i;
            break;
        }
    }
    loopEndIndex = n;
    for (int i = 0; i < n; ++i) {
        if (image.steps[i].start > image.loopEnd - kEndMargin) {
            loopEndIndex = i;
            break;
        }
    }
}

int packedSize(const SliceSeqPattern& p)
{
    return std::clamp(int(p.count), 0, SliceSeqPattern::MaxSteps) * int(sizeof(SliceSeqStep)) + 12;
}

void packPattern(const SliceSeqPattern& p, uint8_t* out)
{
    const int n = std::clamp(int(p.count), 0, SliceSeqPattern::MaxSteps);
    std::memcpy(out, &p.count, 4);
    std::memcpy(out + 4, &p.loopEnd, 4);
    std::memcpy(out + kSliceRowHeader, p.steps, std::size_t(n) * sizeof(SliceSeqStep));
    // The loop start follows the last step used, so its offset depends on the count: 104 with 2
    // steps, 9992 with all 208.
    std::memcpy(out + kSliceRowHeader + n * int(sizeof(SliceSeqStep)), &p.loopStart, 4);
}

bool unpackPattern(const void* data, int length, SlicePattern& out)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (!bytes || length < 12 || length > int(sizeof(SliceSeqPattern)))
        return false;
    SliceSeqPattern p;
    std::memcpy(&p.count, bytes, 4);
    std::memcpy(&p.loopEnd, bytes + 4, 4);
    // The count is checked before it sizes the copies below: 2 steps need a row of at least 108
    // bytes.
    if (p.count < 0 || p.count > SliceSeqPattern::MaxSteps || length < packedSize(p))
        return false;
    std::memcpy(p.steps, bytes + kSliceRowHeader, std::size_t(p.count) * sizeof(SliceSeqStep));
    std::memcpy(&p.loopStart, bytes + kSliceRowHeader + p.count * int(sizeof(SliceSeqStep)), 4);
    if (!finite(p.loopEnd) || !finite(p.loopStart) || p.loopEnd < 0.0f || p.loopEnd > SliceSeqPattern::MaxLoopEnd
        || p.loopStart < 0.0f || p.loopStart > p.loopEnd)
        return false;
    for (int i = 0; i < p.count; ++i) {
        const SliceSeqStep& s = p.steps[i];
        if (!finite(s.start) || !finite(s.level) || !finite(s.pitch) || !finite(s.pan) || !finite(s.filter)
            || !finite(s.decay))
            return false;
    }
    // The values were checked first because a NaN start would break the ordering the sort needs.
    // Steps with equal starts keep their stored order.
    std::stable_sort(p.steps, p.steps + p.count,
                     [](const SliceSeqStep& a, const SliceSeqStep& b) { return a.start < b.start; });
    out.image = p;
    out.refresh();
    return true;
}

bool deleteSlice(SlicePattern& p, int slice)
{
    int kept = 0;
    bool changed = false;
    for (int i = 0; i < p.image.count; ++i) {
        SliceSeqStep s = p.image.steps[i];
        if (s.slice == slice) {
            changed = true;
            continue;
        }
        if (s.slice > slice) {
            --s.slice;
            changed = true;
        }
        // Compacts in place, as kept never passes i. Deleting slice 5 from slices 3, 5, 7 leaves
        // 3, 6.
        p.image.steps[kept++] = s;
    }
    p.image.count = kept;
    p.refresh();
    return changed;
}

} // namespace slice
