/*
 * Varies a pattern in place, either its rhythm or the values of its steps. randomiseRhythm()
 * measures each active lane with laneFeatures(), picks similar lanes from a built-in library,
 * mixes them in with blendLanes() and mergeLanes(), then pulls the average velocity back to where
 * it was. randomiseValues() keeps the rhythm and scatters the other step values, while
 * relinkLanes() copies a varied lane over those that shared its rhythm in a reference pattern.
 * Thresholds are not recomputed here, so StepSeqPattern::refresh() has to follow for them to match
 * the new steps.
 */
#include "step/StepRandomiser.h"

#include "K7Base/k7Random.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace step {

namespace {

constexpr int kVariationLanes = StepSeqPattern::Lanes;
constexpr int kRhythmAttempts = 100;

// One bar of each library rhythm as a mask of its even steps (sixteenths of
// a straight lane, triplet eighths of a triplet lane), and whether its
// off-beat hits are soft (velocity 50).
struct RhythmLibraryRow
{
    // Bit k stands for step 2k of the bar, lowest bit first: 0x1111 in a straight row sets steps
    // 0, 8, 16 and 24, the four beats.
    uint32_t mask;
    bool soft;
};
constexpr RhythmLibraryRow kStraightRows[kLibraryLanes] = {
    {0x1111, false}, {0x5555, false}, {0x0101, false}, {0xFFFF, true},  {0x4444, false}, {0x1010, false},
    {0x1249, false}, {0x5151, false}, {0x0505, false}, {0x1515, true},  {0xAAAA, true},  {0x1011, false},
    {0x4141, false}, {0x9999, true},  {0x0111, false}, {0x3333, true},  {0x2222, false}, {0x8888, false},
    {0x1045, false}, {0x5454, true},  {0x0F0F, true},  {0x9111, false}, {0x7777, true},  {0x0001, false}};
constexpr RhythmLibraryRow kTripletRows[kLibraryLanes] = {
    {0x249, false}, {0x555, false}, {0x041, false}, {0xFFF, true},  {0x492, false}, {0x924, false},
    {0x6DB, true},  {0xB6D, true},  {0x208, false}, {0x0C3, false}, {0x111, false}, {0x888, false},
    {0x0F0, true},  {0x00F, true},  {0x249 | 0x800, false}, {0x041 | 0x208, false}, {0xDB6, true}, {0x492 | 0x001, false},
    {0x555 | 0x002, true}, {0x101, false}, {0x00B, false}, {0x2C9, true}, {0x7E7, true}, {0x001, false}};

struct RhythmLibrary
{
    StepLane lanes[2][kLibraryLanes];
    LaneFeatures features[2][kLibraryLanes];
};

// Built once, on the first call, while other threads calling at that moment wait; afterwards it is
// only read. References into it hold until the program ends.
const RhythmLibrary& rhythmLibrary()
{
    static const RhythmLibrary lib = [] {
        RhythmLibrary l;
        for (int set = 0; set < 2; ++set) {
            const bool triplet = set == 1;
            const int perBar = triplet ? 12 : 16;
            for (int i = 0; i < kLibraryLanes; ++i) {
                StepLane& lane = l.lanes[set][i];
                lane = StepLane();
                lane.stepLength = triplet ? StepLane::Triplet : StepLane::Straight;
                lane.startStep = 0;
                // Two bars either way: 64 steps of 1/8 beat and 48 of 1/6 beat are both 8 beats.
                lane.endStep = triplet ? 48 : 64;
                lane.stepCount = lane.endStep;
                lane.active = 1;
                const RhythmLibraryRow& row = (triplet ? kTripletRows : kStraightRows)[i];
                for (int s = 0; s < lane.endStep; s += 2) {
                    const int k = (s / 2) % perBar;
                    if (!(row.mask & (1u << k)))
                        continue;
                    lane.steps[s].flags = StepRecord::On;
                    // A beat is four sixteenths or three triplet eighths, so the soft row 0xFFFF
                    // gets velocity 100 at k = 0, 4, 8 and 12 and 50 in between.
                    const bool onBeat = k % (triplet ? 3 : 4) == 0;
                    lane.steps[s].velocity = row.soft && !onBeat ? 50 : 100;
                }
                l.features[set][i] = laneFeatures(lane);
            }
        }
        return l;
    }();
    return lib;
}

bool rhythmTriplet(const StepLane& lane)
{
    return std::fabs(lane.stepLength - StepLane::Triplet) < 1e-4f;
}

void rhythmLoop(const StepLane& lane, int& start, int& end)
{
    start = std::clamp(int(lane.startStep), 0, StepLane::Steps);
    end = std::clamp(int(lane.endStep), start, StepLane::Steps);
}

// B's step for step i of a lane it is tiled over.
const StepRecord& tiledStep(const StepLane& b, int i)
{
    int start = 0;
    int end = 0;
    rhythmLoop(b, start, end);
    const int n = std::max(end - start, 1);
    // For i before B's start, % gives a negative result, so n is added and the sum reduced again.
    // With a loop of 8 to 24, i = 3 gives -5, then 11, and so step 19.
    return b.steps[start + ((i - start) % n + n) % n];
}

int loopOnCount(const StepLane& lane)
{
    int start = 0;
    int end = 0;
    rhythmLoop(lane, start, end);
    int n = 0;
    for (int s = start; s < end; ++s)
        n += lane.steps[s].on() ? 1 : 0;
    return n;
}

float loopAverageVelocity(const StepLane& lane, float none)
{
    int start = 0;
    int end = 0;
    rhythmLoop(lane, start, end);
    int sum = 0;
    int n = 0;
    for (int s = start; s < end; ++s)
        if (lane.steps[s].on()) {
            sum += lane.steps[s].velocity;
            ++n;
        }
    return n > 0 ? float(sum) / float(n) : none;
}

// Clears On alone: Flam, Roll and Selected stay and count again if a later blend turns the step
// back on. The blends treat an off step as velocity 0, whatever is stored.
void switchOff(StepRecord& r)
{
    r.flags &= ~uint32_t(StepRecord::On);
    r.velocity = 100;
}

// Ranks the library lanes of the same kind, straight or triplet, by squared feature distance and
// takes one at a random rank. A small spread keeps the rank near the closest lane, and a negative
// draw clamps to it. The stable sort leaves equal distances in table order.
const StepLane& pickLibraryLane(const StepLane& lane, const LaneFeatures& f, float spread)
{
    const RhythmLibrary& lib = rhythmLibrary();
    const int set = rhythmTriplet(lane) ? 1 : 0;
    std::array<int, kLibraryLanes> order;
    std::array<float, kLibraryLanes> distance;
    for (int i = 0; i < kLibraryLanes; ++i) {
        order[std::size_t(i)] = i;
        float d = 0.0f;
        for (int k = 0; k < 4; ++k) {
            const float x = lib.features[set][i].f[k] - f.f[k];
            d += x * x;
        }
        distance[std::size_t(i)] = d;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return distance[std::size_t(a)] < distance[std::size_t(b)]; });
    const int index = std::clamp(int(k7RandomGaussian(0.3f) * spread * kLibraryLanes), 0, kLibraryLanes - 1);
    return lib.lanes[set][order[std::size_t(index)]];
}

float scatterValue(float u, float r, float depth)
{
    return r >= 0.0f ? u + r * depth * (1.0f - u) : u * (1.0f + r * depth);
}

} // namespace

LaneFeatures laneFeatures(const StepLane& lane)
{
    int start = 0;
    int end = 0;
    rhythmLoop(lane, start, end);
    const int steps = std::max(end - start, 1);
    const bool t = rhythmTriplet(lane);
    int on = 0;
    int weight = 0;
    for (int s = start; s < end; ++s) {
        if (!lane.steps[s].on())
            continue;
        ++on;
        weight += s % (t ? 12 : 16) == 0 ? 4 : s % (t ? 6 : 8) == 0 ? 2 : s % (t ? 3 : 4) == 0 ? 1 : 0;
    }
    LaneFeatures f;
    const float a = 1.0f - std::min(1.0f, 2.0f * float(on) / float(steps));
    const float b = 1.0f - std::min(1.0f, 2.0f * float(weight) / (6.0f * float(steps)));
    f.f[0] = 1.0f - a * a;
    f.f[1] = 1.0f - b * b;
    f.f[2] = 0.0f;
    f.f[3] = start < end && lane.steps[start].on() ? 0.2f : 0.0f;
    return f;
}

const StepLane& libraryLane(int set, int index)
{
    return rhythmLibrary().lanes[std::clamp(set, 0, 1)][std::clamp(index, 0, kLibraryLanes - 1)];
}

// With level, x is B's share: at 0.5, velocity 100 against an off step ends at 50. Without it x
// has no effect; A's hits keep their velocity and B's fill the gaps. A result of 1 or less
// switches the step off. Timing, tuning and the other values stay A's.
void blendLanes(StepLane& a, const StepLane& b, float x, bool level)
{
    int start = 0;
    int end = 0;
    rhythmLoop(a, start, end);
    for (int s = start; s < end; ++s) {
        StepRecord& ra = a.steps[s];
        const StepRecord& rb = tiledStep(b, s);
        const float va = ra.on() ? float(ra.velocity) : 0.0f;
        const float vb = rb.on() ? float(rb.velocity) : 0.0f;
        const float e = level ? (1.0f - x) * va + x * vb : ra.on() ? va : vb;
        if (e > 1.0f) {
            ra.flags |= StepRecord::On;
            ra.velocity = std::min(int(e), 127);
        } else {
            switchOff(ra);
        }
    }
}

// Pulls the velocity of A's hits towards the nearest hit of B and turns no step on. The early
// return for an empty B also ensures that the search below finds a hit, so near is not null when
// read.
void mergeLanes(StepLane& a, const StepLane& b, float x)
{
    int bStart = 0;
    int bEnd = 0;
    rhythmLoop(b, bStart, bEnd);
    const int bOn = loopOnCount(b);
    if (bOn == 0)
        return;
    // k is the distance at which B's pull has halved: 8 hits give 24 / 6 = 4, while 28 hits give 4
    // undivided.
    float k = float(std::max(32 - bOn, 1));
    if (k > 6.0f)
        k /= 6.0f;
    int start = 0;
    int end = 0;
    rhythmLoop(a, start, end);
    const int span = std::max(bEnd - bStart, 1);
    for (int s = start; s < end; ++s) {
        StepRecord& ra = a.steps[s];
        if (!ra.on())
            continue;
        int d = 0;
        const StepRecord* near = nullptr;
        // Searches outwards, trying the later side first. B's loop repeats, so span steps are
        // enough to meet each of its steps.
        for (; d <= span && !near; ++d) {
            if (tiledStep(b, s + d).on())
                near = &tiledStep(b, s + d);
            else if (tiledStep(b, s - d).on())
                near = &tiledStep(b, s - d);
        }
        // The loop counts d up once more after the hit is found. With x = 0.5, k = 4 and a hit of
        // 100 four steps away, velocity 80 becomes 25 + 40 = 65.
        --d;
        const float e = x * float(near->velocity) / (float(d) / k + 1.0f) + (1.0f - x) * float(ra.velocity);
        if (e > 1.0f)
            ra.velocity = std::min(int(e), 127);
        else
            switchOff(ra);
    }
}

// A larger r lets the picks stray further from the lane and raises the smallest blend share, base,
// from 0.1 to 0.8. The return value is the attempts summed over the lanes.
int randomiseRhythm(StepSeqPattern& p, float r, bool level)
{
    const float a1 = 0.9f * r + 0.1f;
    const float a2 = 0.6f * r + 0.4f;
    const float a3 = 0.8f * r + 0.2f;
    const float base = 0.7f * r + 0.1f;
    int attempts = 0;
    for (StepLane& lane : p.lanes) {
        if (!lane.active || loopOnCount(lane) == 0)
            continue;
        const float before = loopAverageVelocity(lane, 100.0f);
        // A lane with two or more hits has to end with at least two, if the attempts suffice; a
        // lane with one takes the first result, even an empty one.
        const int target = loopOnCount(lane) >= 2 ? 2 : 0;
        int start = 0;
        int end = 0;
        rhythmLoop(lane, start, end);
        for (int attempt = 0; attempt < kRhythmAttempts; ++attempt) {
            ++attempts;
            for (int s = start; s < end; ++s) {
                StepRecord& st = lane.steps[s];
                if (!st.on())
                    continue;
                if (st.flags & StepRecord::Flam)
                    st.flags = k7Random() < 0.5f ? 3u : 1u;
                else if (st.flags & StepRecord::Roll)
                    st.flags = k7Random() < 0.5f ? 5u : 1u;
            }
            const LaneFeatures f = laneFeatures(lane);
            const StepLane& p1 = pickLibraryLane(lane, f, a1);
            const StepLane& p2 = pickLibraryLane(lane, f, a2);
            const StepLane& p3 = pickLibraryLane(lane, f, a3);
            StepLane l1 = lane;
            blendLanes(l1, p1, k7Random() * (1.0f - base) + base, level);
            StepLane l2 = lane;
            blendLanes(l2, p2, k7Random() * (1.0f - base) + base, level);
            if (level)
                mergeLanes(l1, l2, k7Random());
            blendLanes(l1, p3, k7Random() * (1.0f - base) + base, level);
            // The next attempt starts from this result, not from the original lane, so changes
            // build up.
            lane = l1;
            if (loopOnCount(lane) >= target)
                break;
        }
        // An emptied loop falls back to before, which makes the scale 1. An average of 90 that
        // fell to 60 scales by 1.5, and a velocity of 100 then stops at 127.
        const float after = loopAverageVelocity(lane, before);
        const float scale = after > 0.0f ? before / after : 1.0f;
        for (int s = start; s < end; ++s)
            if (lane.steps[s].on())
                lane.steps[s].velocity = std::clamp(int(float(lane.steps[s].velocity) * scale), 1, 127);
    }
    return attempts;
}

void randomiseValues(StepSeqPattern& p, const VeldoOptions& o)
{
    const float d = o.depth;
    for (StepLane& lane : p.lanes) {
        if (!lane.active)
            continue;
        for (StepRecord& s : lane.steps) {
            if (!s.on())
                continue;
            if (o.level)
                s.velocity = std::clamp(
                    int(scatterValue(float(s.velocity) / 127.0f, k7RandomBipolar(), d) * 127.0f), 1, 127);
            if (o.timing)
                s.timing = std::clamp(scatterValue(s.timing + 0.5f, k7RandomBipolar(), d) - 0.5f, -0.5f, 0.5f);
            if (o.pitch)
                s.tuning = std::clamp(scatterValue((s.tuning + 1.0f) * 0.5f, k7RandomBipolar(), d) * 2.0f - 1.0f, -1.0f,
                                      1.0f);
            if (o.filter)
                s.filter = std::clamp(scatterValue(s.filter, k7RandomBipolar(), d), 0.0f, 1.0f);
            if (o.decay)
                s.decay = std::clamp(scatterValue(s.decay, k7RandomBipolar(), d), 0.0f, 1.0f);
            if (o.pan)
                s.pan = std::clamp(scatterValue((s.pan + 1.0f) * 0.5f, k7RandomBipolar(), d) * 2.0f - 1.0f, -1.0f, 1.0f);
        }
    }
}

// The rhythms are compared in first, while the copying happens in p. Marking a lane as linked
// keeps it from leading a group of its own later, so each group follows its lowest lane.
void relinkLanes(StepSeqPattern& p, const StepSeqPattern& first)
{
    bool linked[kVariationLanes] = {};
    for (int i = 0; i < kVariationLanes; ++i) {
        const StepLane& fi = first.lanes[i];
        if (linked[i] || loopOnCount(fi) == 0)
            continue;
        int start = 0;
        int end = 0;
        rhythmLoop(fi, start, end);
        for (int j = i + 1; j < kVariationLanes; ++j) {
            const StepLane& fj = first.lanes[j];
            if (linked[j])
                continue;
            bool same = true;
            // Only on and off within lane i's loop are compared; velocities and lane j's own loop
            // play no part.
            for (int s = start; s < end && same; ++s)
                same = fi.steps[s].on() == fj.steps[s].on();
            if (!same)
                continue;
            linked[j] = true;
            // Keeps the loudness ratio the two lanes had in first: averages of 50 and 100 turn a
            // copied 80 into 40.
            const float scale = loopAverageVelocity(fj, 100.0f) / loopAverageVelocity(fi, 100.0f);
            // Copies the lane header as well, so lane j also takes over lane i's step length and
            // loop.
            p.lanes[j] = p.lanes[i];
            for (StepRecord& s : p.lanes[j].steps)
                if (s.on())
                    s.velocity = std::clamp(int(float(s.velocity) * scale), 1, 127);
        }
    }
}

} // namespace step
