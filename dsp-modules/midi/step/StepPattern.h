#pragma once
// The poly step sequencer's patterns: twelve lanes of 128 steps, each step
// with its own velocity, micro-timing, decay, tuning, filter and pan. The
// byte layouts are those of the module's memory and of its pattern rows,
// little-endian, and binding; the row ("blob") keeps only the steps that
// differ from the default step.
//
// Also here: the loop fields a pattern derives from its loop in beats, the
// importance of a step (what Simplify drops first) and the per-lane
// thresholds it is measured against.

#include <cstddef>
#include <cstdint>
#include <vector>

class qvDSP;

namespace step {

struct StepRecord
{
    enum Flag : uint32_t { On = 1u << 0, Flam = 1u << 1, Roll = 1u << 2, Selected = 1u << 4 };

    uint32_t flags = 0;
    /// 1..127 when on.
    int32_t velocity = 0;
    /// Micro-timing in steps, -0.5..+0.5.
    float timing = 0.0f;
    float decay = 1.0f;
    /// -1..+1: +-24 semitones when played.
    float tuning = 0.0f;
    float filter = 1.0f;
    /// -1..+1.
    float pan = 0.0f;
    float reserved = 0.5f;

    bool on() const { return (flags & On) != 0; }
    /// Equal in every word (flags and velocity as integers, the floats as
    /// floats).
    bool sameAs(const StepRecord& other) const;
};
static_assert(sizeof(StepRecord) == 32 && offsetof(StepRecord, timing) == 8 && offsetof(StepRecord, pan) == 24,
              "step layout");

struct StepLane
{
    static constexpr int Steps = 128;
    static constexpr float Straight = 0.125f;
    static constexpr float Triplet = 1.0f / 6.0f;

    /// Beats per step: Straight (a 1/32 note) or Triplet (a 1/16 triplet).
    float stepLength = Straight;
    int32_t stepCount = 64;
    int32_t startStep = 0;
    /// The step after the loop's last.
    int32_t endStep = 64;
    /// 1 when any step is on.
    int32_t active = 0;
    /// 0: odd steps neither play nor export.
    int32_t oddSteps = 0;
    StepRecord steps[Steps];

    bool anyOn() const;
};
static_assert(sizeof(StepLane) == 4120 && offsetof(StepLane, steps) == 24, "lane layout");

struct StepSeqPattern
{
    static constexpr int Lanes = 12;
    static constexpr int HeaderBytes = 56;

    /// The loop's length in beats.
    float lengthBeats = 8.0f;
    int32_t reserved = 0;
    /// Per lane, what Simplify measures a step's importance against.
    float laneThreshold[Lanes] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    StepLane lanes[Lanes];

    /// Every lane's loop fields and the length for a loop of
    /// loopStart..loopEnd beats.
    void setLoop(float loopStart, float loopEnd);
    /// Every lane's active flag and threshold from its steps.
    void refresh();
};
static_assert(sizeof(StepSeqPattern) == 49496 && offsetof(StepSeqPattern, lanes) == 56, "pattern layout");

/// The loop in beats a lane plays for a loop of loopStart..loopEnd beats:
/// its first step and the step after its last, within the lane's 128 and
/// at least one step long.
struct LaneLoop
{
    int startStep;
    int endStep;
};
LaneLoop laneLoop(float stepLength, float loopStart, float loopEnd);

/// The Simplify factor of the Simplify (Complexity) parameter's value:
/// 0 at 0, rising steeply from there.
float simplifyFactor(float value);

/// How much a step of that velocity matters to the groove (0..~0.9);
/// steps below their lane's threshold times the Simplify factor drop.
float stepImportance(int step, int velocity, float stepLength);
/// The lane's threshold: mean plus half the deviation of its on steps'
/// importance within its loop; 0.5 without one.
float laneThreshold(const StepLane& lane);

/// A lane's state from the Solo and Mute switches of all lanes.
enum LaneState : int32_t {
    LanePlays = 0,
    LaneSoloed = 1,
    LaneMuted = 2,
    /// Another lane is soloed.
    LaneSilencedBySolo = 3,
    LaneSoloMuted = 4,
};
/// The states of `lanes` lanes: with no lane soloed, muted lanes are
/// LaneMuted and the others play; with any soloed, only soloed lanes that
/// are not muted play. A lane sounds only while LanePlays or LaneSoloed.
void soloMuteStates(const bool* solo, const bool* mute, int lanes, int32_t* states);
/// The same from a module's switches: parameters `firstSolo` + lane and
/// `firstMute` + lane, for at most MaxSwitchedLanes lanes.
constexpr int MaxSwitchedLanes = 16;
void soloMuteStatesOf(const qvDSP& module, int firstSolo, int firstMute, int lanes, int32_t* states);
inline bool laneSounds(int32_t state)
{
    return state == LanePlays || state == LaneSoloed;
}

// -- The pattern row ---------------------------------------------------------------

/// Bytes of an all-default pattern's row.
constexpr int MinBlobBytes = 50 + StepSeqPattern::Lanes * (24 + 16);

/// The row of a pattern: the header's first 50 bytes, then per lane its
/// header and, per group of eight steps, a mask byte of the steps that
/// differ from the default step followed by those steps.
std::vector<uint8_t> encodeBlob(const StepSeqPattern& pattern);
/// Reads a row into `out`: true only for a whole, sane row (every part
/// there and nothing after it, step lengths of 1/64..1 beat, loop steps
/// within 0..128 with the start before the end, finite values, velocities
/// 0..127). Steps whose mask bit is clear become default steps; the
/// header's reserved word is 0 and the active flags and thresholds are
/// recomputed. `out` is left as it was on failure.
bool decodeBlob(const void* data, int length, StepSeqPattern& out);

} // namespace step
