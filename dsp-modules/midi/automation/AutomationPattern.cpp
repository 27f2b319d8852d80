/*
 * Turns a stored row, in the current or the older layout, into a pattern, or refuses it. The row
 * is decoded into a local copy, then checked and repaired lane by lane, and copied out once every
 * lane has passed. The stored hasPoints is replaced by one counted from the repaired steps.
 */
#include "automation/AutomationPattern.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace automation {

void AutomationLane::countPoints()
{
    hasPoints = std::any_of(points, points + Steps, [](const AutomationPoint& p) { return p.isSet(); }) ? 1 : 0;
}

void AutomationLane::reset()
{
    stepLength = 2;
    interpolate = 0;
    loopStart = 0;
    loopEnd = 16;
}

namespace {

bool validLane(const AutomationLane& lane)
{
    return lane.stepLength >= 0 && lane.stepLength < StepLengthCount && lane.loopStart >= 0
           && lane.loopStart < lane.loopEnd && lane.loopEnd <= Steps;
}

} // namespace

bool readPatternRow(const void* data, int length, AutomationPattern& pattern)
{
    if (!data || (length != int(sizeof(AutomationPattern)) && length != OlderPatternBytes))
        return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    AutomationPattern read;
    if (length == int(sizeof(AutomationPattern))) {
        std::memcpy(&read, bytes, sizeof read);
    } else {
        for (int l = 0; l < Lanes; ++l) {
            const uint8_t* lane = bytes + l * OlderLaneBytes;
            AutomationLane& out = read.lanes[l];
            // The 28 header bytes fill the seven 32-bit fields before points.
            std::memcpy(&out, lane, 28);
            for (int s = 0; s < Steps; ++s) {
                const uint8_t* point = lane + 28 + s * 24;
                std::memcpy(&out.points[s].flags, point, 4);
                std::memcpy(&out.points[s].value, point + 20, 4);
            }
        }
    }
    for (AutomationLane& lane : read.lanes) {
        if (!validLane(lane))
            return false;
        // The reset restores step length, interpolation and loop but keeps the steps and the play
        // flags.
        if (lane.interpolate != 0 && lane.interpolate != 1)
            lane.reset();
        for (AutomationPoint& point : lane.points) {
            point.flags &= AutomationPoint::Set;
            // Tested before the clamp, which would let a NaN through, and before countPoints,
            // since it can empty a step.
            if (!std::isfinite(point.value))
                point = AutomationPoint{};
            point.value = std::clamp(point.value, -100.0f, 100.0f);
        }
        lane.reserved = 0;
        lane.countPoints();
    }
    pattern = read;
    return true;
}

} // namespace automation
