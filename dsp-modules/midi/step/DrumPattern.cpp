/*
 * Builds the sixteen starting drum patterns from text tables and converts patterns to and from a
 * compact byte form. Packing writes the pattern header, then for each lane its header, a bit mask
 * and just those steps that differ from a default step. Unpacking reads the same order back,
 * checking sizes and ranges as it goes. Both ways of making a pattern end in refresh(), which
 * derives each lane's active mark from its steps.
 */
#include "step/DrumPattern.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace step {

namespace {

// These bytes are copied raw from the start of DrumLane and DrumPattern, so the order and size of
// the leading fields are part of the packed format. Moving a field changes what stored data means.
constexpr int kDrumLaneHeaderBytes = 12;
constexpr int kDrumPatternHeaderBytes = 8;

// The initial patterns, one text per lane that plays (Kick, Snare, Rim,
// Clap, Closed Hihat, Open Hihat, Hi Tom, Lo Tom, Ride, Crash): '.' off,
// '1' soft, '2' medium, '3' full.
struct InitialPattern
{
    // Indexed like DrumPattern::lanes. An empty text leaves the lane with default steps.
    const char* lanes[DrumPattern::Lanes];
};
const InitialPattern kInitialPatterns[16] = {
    {{"3.......3.......", "....3.......3...", "", "", "3.2.3.2.3.2.3.2.", "", "", "", "", ""}},
    {{"3.......3.3.....", "....3.......3...", "", "", "3.2.3.2.3.2.3.2.", "..............3.", "", "", "", ""}},
    {{"3..2..3...3.....", "....3.......3..1", "", "", "323232323232323.", "...............3", "", "", "", ""}},
    {{"3.....3...3.....", "....3.......3...", "", "....3.......3...", "3.3.3.3.3.3.3.3.", "", "", "", "", ""}},
    {{"3...3...3...3...", "", "", "....3.......3...", "..3...3...3...3.", "", "", "", "", ""}},
    {{"3...3...3...3...", "....3.......3...", "", "", "..3...3...3...3.", "", "", "", "3.2.3.2.3.2.3.2.", ""}},
    {{"3.......3.2.....", "....3..1....3...", "..2.......2.....", "", "3232323232323232", "", "", "", "", ""}},
    {{"3.......3.......", "....3.......3.2.", "", "", "3.2.3.2.3.2.3.2.", "", "..........3.2...", ".............3.3", "", ""}},
    {{"3..3..3...3..3..", "....3.......3...", "", "", "3.3.3.3.3.3.3.3.", "", "", "", "", "3..............."}},
    {{"3.......3.......", "........3.......", "", "", "3.2.3.2.3.2.3.2.", "", "", "", "", ""}},
    {{"3.2.....3.2.....", "....3.......3...", "", "", "2222222222222222", "", "", "", "", ""}},
    {{"3.....3.....3...", "....3.......3...", "..1.....1.....1.", "", "3.2.3.2.3.2.3.2.", "", "", "", "", ""}},
    {{"3...............", "....3.......3...", "", "", "..3...3...3...3.", "3...............", "", "", "3.3.3.3.3.3.3.3.", ""}},
    {{"3.3.....3.3.....", "....3.......3...", "", "", "3.2.3.2.3.2.3.2.", "", "", "", "", ""}},
    {{"3.......3.......", "....3.3.3.3.3333", "", "", "3.2.3.2.........", "", "........3.3.....", "..........3.3...", "", ""}},
    {{"3...............", "3.3.3.3.3.3.3333", "", "", "", "", "3.3.3.3.........", "........3.3.3.3.", "", "3..............."}},
};

// Limits for lane headers that come from packed data: a step lasts 1/64 to 1, and the count stays
// within the steps array. The finite test turns away NaN and infinity.
bool saneLane(const DrumLane& lane)
{
    return std::isfinite(lane.stepLength) && lane.stepLength >= 1.0f / 64.0f && lane.stepLength <= 1.0f
           && lane.stepCount >= 1 && lane.stepCount <= DrumLane::Steps;
}

} // namespace

bool DrumLane::anyOn() const
{
    return std::any_of(std::begin(steps), std::end(steps), [](const DrumStep& s) { return s.on(); });
}

// Call after changing steps directly, since active is stored and does not follow them by itself.
void DrumPattern::refresh()
{
    for (DrumLane& lane : lanes)
        lane.active = lane.anyOn() ? 1 : 0;
}

// Changes timing and count but leaves the steps alone, so those past the twelfth are still there
// when switching back to straight.
void DrumPattern::setTriplets(bool triplets)
{
    for (DrumLane& lane : lanes) {
        lane.stepLength = triplets ? DrumLane::Triplet : DrumLane::Straight;
        lane.stepCount = triplets ? 12 : DrumLane::Steps;
    }
}

std::vector<uint8_t> packPattern(const DrumPattern& pattern)
{
    const DrumStep defaultStep;
    std::vector<uint8_t> out;
    out.reserve(MaxPackedBytes);
    const auto put = [&out](const void* p, std::size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    };
    put(&pattern, kDrumPatternHeaderBytes);
    for (const DrumLane& lane : pattern.lanes) {
        put(&lane, kDrumLaneHeaderBytes);
        uint16_t mask = 0;
        for (int s = 0; s < DrumLane::Steps; ++s) {
            // The test is against the whole default step, not on(), so an edited step that is off
            // is still stored if it compares as different.
            if (!(lane.steps[s] == defaultStep))
                mask |= uint16_t(1u << s);
        }
        // Low byte first: if steps 0 and 9 differ, the mask is 0x0201 and goes out as 01 02.
        out.push_back(uint8_t(mask & 0xFF));
        out.push_back(uint8_t(mask >> 8));
        for (int s = 0; s < DrumLane::Steps; ++s) {
            if (mask & (1u << s))
                put(&lane.steps[s], sizeof(DrumStep));
        }
    }
    return out;
}

bool unpackPattern(const void* data, int length, DrumPattern& out)
{
    if (!data || length < MinPackedBytes || length > MaxPackedBytes)
        return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    int at = 0;
    const auto take = [&](void* to, int n) {
        // A refused read copies nothing and does not move the position.
        if (at + n > length)
            return false;
        std::memcpy(to, bytes + at, std::size_t(n));
        at += n;
        return true;
    };
    // Decoded into a local pattern, so a failure at any point leaves the caller's pattern
    // unchanged.
    DrumPattern p;
    if (!take(&p, kDrumPatternHeaderBytes) || !std::isfinite(p.lengthBeats))
        return false;
    p.reserved = 0;
    for (DrumLane& lane : p.lanes) {
        uint8_t mask[2] = {};
        if (!take(&lane, kDrumLaneHeaderBytes) || !saneLane(lane) || !take(mask, 2))
            return false;
        const unsigned bits = mask[0] | (unsigned(mask[1]) << 8);
        for (int s = 0; s < DrumLane::Steps; ++s) {
            DrumStep& step = lane.steps[s];
            step = DrumStep();
            // A clear bit reads no bytes and keeps the default step. A set bit must supply a whole
            // step with a level from Soft to Full, even if that step is off.
            if ((bits & (1u << s)) && (!take(&step, int(sizeof step)) || step.level < DrumStep::Soft
                                       || step.level > DrumStep::Full))
                return false;
            // An off step does not keep its stored level; it comes back at Full.
            if (!step.on())
                step.level = DrumStep::Full;
        }
    }
    // Leftover bytes mean that the data does not match the layout, so the whole pattern is
    // refused.
    if (at != length)
        return false;
    // Overwrites whatever active value the data gave with one worked out from the steps.
    p.refresh();
    out = p;
    return true;
}

DrumPattern initialDrumPattern(int n)
{
    DrumPattern p;
    // Out-of-range numbers take the nearest table: -1 gives the first, 20 the last.
    const InitialPattern& table = kInitialPatterns[std::clamp(n, 0, 15)];
    for (int l = 0; l < DrumPattern::Lanes; ++l) {
        const char* text = table.lanes[l];
        for (int s = 0; s < DrumLane::Steps && text[s]; ++s) {
            if (text[s] >= '1' && text[s] <= '3') {
                p.lanes[l].steps[s].flags = 1;
                // Maps '1', '2', '3' to levels 0, 1, 2; other characters leave the step at its
                // default.
                p.lanes[l].steps[s].level = text[s] - '1';
            }
        }
    }
    p.refresh();
    return p;
}

} // namespace step
