#pragma once
// The mono step sequencer's pattern: eight lanes of 64 steps, each lane on
// its own clock (step length, loop range, forward or ping-pong), either
// playing notes and chords or keeping automation values in time. The
// records are the stored row layout (little-endian).

#include <cstdint>

namespace step {

struct MonoStep
{
    enum Flag : int32_t { On = 1 };

    int32_t flags = 0;
    /// Semitones, -24..24 (note lanes).
    int32_t pitch = 0;
    int32_t velocity = 100;
    /// 0 a single note, 1..26 a chord of the chord table.
    int32_t chord = 0;
    /// An index into the gate table.
    int32_t gate = 6;
    /// -1..1 (automation lanes).
    float value = 0.0f;

    bool on() const { return (flags & On) != 0; }
};
static_assert(sizeof(MonoStep) == 24, "stored step layout");

struct MonoStepLane
{
    static constexpr int Steps = 64;
    enum Type : int32_t { Notes = 0, Automation = 1 };

    int32_t active = 0;
    int32_t type = Notes;
    /// An index into the rate table.
    int32_t rate = 2;
    int32_t pingPong = 0;
    int32_t loopStart = 0;
    /// The step after the loop's last.
    int32_t loopEnd = 16;
    MonoStep steps[Steps];
};
static_assert(sizeof(MonoStepLane) == 1560, "stored lane layout");

struct MonoStepPattern
{
    static constexpr int Lanes = 8;
    MonoStepLane lanes[Lanes];

    MonoStepPattern();
};
static_assert(sizeof(MonoStepPattern) == 12480, "stored pattern layout");

constexpr int MonoRateCount = 6;
constexpr int MonoGateCount = 25;
constexpr int MonoChordCount = 27;
constexpr int MonoChordNotes = 6;
constexpr int MonoScaleCount = 5;

/// Step lengths in beats by rate index.
extern const double kMonoRates[MonoRateCount];
/// Note lengths in beats by gate index.
extern const double kMonoGates[MonoGateCount];
/// Intervals of chord type k (row 0 unused: a single note).
extern const int kMonoChords[MonoChordCount][MonoChordNotes];
/// Semitone corrections by scale type and interval above the root.
extern const int kMonoScales[MonoScaleCount][12];

/// Pattern 1 as a fresh module has it: eighth notes over a bar on lane 0.
MonoStepPattern initialMonoPattern();

/// Reads a row into `out` (the first 12,480 bytes of a longer row); false,
/// `out` untouched, for a short row or a lane whose rate, loop or step
/// gate or chord lies outside its table.
bool unpackMonoPattern(const void* data, int length, MonoStepPattern& out);

} // namespace step
