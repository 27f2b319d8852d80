#pragma once
// The loop automator's pattern: twelve lanes of 32 steps, each step empty
// or holding a value of -100..100, with the lane's step length, loop, and
// play options. The byte layouts are those of the module's data row and
// its undo snapshots.

#include <cstdint>

namespace automation {

constexpr int Lanes = 12;
constexpr int Steps = 32;
/// The step lengths a lane chooses from, in beats.
constexpr int StepLengthCount = 7;
constexpr double StepLengths[StepLengthCount] = {0.125, 1.0 / 6.0, 0.25, 1.0 / 3.0, 0.5, 2.0 / 3.0, 1.0};

struct AutomationPoint
{
    enum : int32_t { Set = 1 };
    int32_t flags = 0;
    /// -100..100.
    float value = 0.0f;

    bool isSet() const { return (flags & Set) != 0; }
};

struct AutomationLane
{
    enum Flags : int32_t { BackAndForth = 1, Follow = 2 };
    /// 1 when a step is set (kept by the module).
    int32_t hasPoints = 0;
    int32_t reserved = 0;
    /// Into StepLengths.
    int32_t stepLength = 2;
    int32_t flags = 0;
    /// 1: ramps from each set step to the next set one.
    int32_t interpolate = 0;
    int32_t loopStart = 0;
    /// Exclusive.
    int32_t loopEnd = 16;
    AutomationPoint points[Steps];

    double stepBeats() const { return StepLengths[stepLength]; }
    double loopStartBeats() const { return loopStart * stepBeats(); }
    double loopBeats() const { return (loopEnd - loopStart) * stepBeats(); }
    bool backAndForth() const { return (flags & BackAndForth) != 0; }
    bool follows() const { return (flags & Follow) != 0; }
    /// Recomputes hasPoints from the steps.
    void countPoints();
    /// A lane as a new pattern has it.
    void reset();
};

struct AutomationPattern
{
    AutomationLane lanes[Lanes];
};

static_assert(sizeof(AutomationPoint) == 8, "point layout");
static_assert(sizeof(AutomationLane) == 284, "lane layout");
static_assert(sizeof(AutomationPattern) == 3408, "pattern layout");

/// The older layout of the row: lanes of a 28-byte header and 32 points of
/// 24 bytes (flags, four unused words, value).
constexpr int OlderLaneBytes = 28 + Steps * 24;
constexpr int OlderPatternBytes = Lanes * OlderLaneBytes;

/// Reads a row in either layout into `pattern`. False, `pattern` unchanged,
/// for any other length or a lane whose loop or step length lies outside
/// its range (the row is refused whole). Values outside -100..100 are
/// limited; one that is not a number clears its step.
bool readPatternRow(const void* data, int length, AutomationPattern& pattern);

/// A selection rectangle of steps and lanes (ends exclusive).
struct LaneSelection
{
    int32_t firstStep = 0;
    int32_t firstLane = 0;
    int32_t endStep = 0;
    int32_t endLane = 0;

    bool contains(int lane, int step) const
    {
        return lane >= firstLane && lane < endLane && step >= firstStep && step < endStep;
    }
};

/// An editing command of the user interface (28 bytes).
struct LaneEditCommand
{
    int32_t command = 0;
    /// Relative to the first visible lane.
    int32_t lane = 0;
    int32_t step = 0;
    int32_t value = 0;
    int32_t a = 0;
    int32_t b = 0;
    int32_t c = 0;
};
static_assert(sizeof(LaneEditCommand) == 28, "edit command layout");

} // namespace automation
