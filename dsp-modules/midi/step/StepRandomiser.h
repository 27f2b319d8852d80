#pragma once
// Variations of a poly step pattern ("V.E.L.D.O"): the values of its on
// steps scattered by a depth, and its rhythm rebuilt lane by lane from a
// library of 24 straight and 24 triplet one-lane rhythms, picked by how
// near their features (density, weight on the beats, a downbeat) lie to the
// lane's. Draws come from the calling thread's generator (k7Random), so a
// seeded thread reproduces a variation. Control thread.

#include "step/StepPattern.h"

namespace step {

struct VeldoOptions
{
    bool rhythm = true;
    bool level = true;
    bool timing = false;
    bool pitch = false;
    bool filter = false;
    bool decay = false;
    bool pan = false;
    /// Value depth 0..1.
    float depth = 0.0f;
    /// Rhythm depth (0.6 deep, 0.03 shallow).
    float rhythmDepth = 0.03f;
};

/// Four features of a lane over its loop.
struct LaneFeatures
{
    float f[4] = {};
};
LaneFeatures laneFeatures(const StepLane& lane);

constexpr int kLibraryLanes = 24;
/// Library lane `index` of set 0 (straight, loop 0..64) or 1 (triplet,
/// loop 0..48).
const StepLane& libraryLane(int set, int index);

/// A blended with B by `amount` over A's loop (B tiled over it).
void blendLanes(StepLane& a, const StepLane& b, float amount, bool level);
/// A's on steps pulled towards B's nearest on steps by `amount`.
void mergeLanes(StepLane& a, const StepLane& b, float amount);

/// The rhythm of every active lane with an on step rebuilt; answers the
/// attempts made in all (each lane retries until it keeps at least two on
/// steps when it had two, at most 100 times).
int randomiseRhythm(StepSeqPattern& pattern, float rhythmDepth, bool level);
/// The enabled values of every on step of every active lane scattered.
void randomiseValues(StepSeqPattern& pattern, const VeldoOptions& options);
/// Lanes whose on steps matched in `first` are made the same again: the
/// later lane becomes a copy of the earlier one, its velocities scaled by
/// the ratio of their averages in `first`.
void relinkLanes(StepSeqPattern& pattern, const StepSeqPattern& first);

} // namespace step
