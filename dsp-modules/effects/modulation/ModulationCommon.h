#pragma once
// Small pieces the modulation effects share: LFO phases locked to the song
// position, LFOs that keep time through silent blocks, and the glide of
// delay times.
//
// LFO phases here run over a period of 2: either 0 ... 2 or -1 ... 1,
// whichever the module uses; a phase of 1 is half a cycle.

#include "K7Engine/qvStreamInfo.h"

#include "common/EffectContract.h"

#include <cmath>

/// The phase (-1 ... 1) that an LFO locked to the song has `frames` samples
/// after the stream's position: (position - bar origin) x twiceCycles +
/// offset, taken modulo 2, minus 1. twiceCycles is twice the LFO cycles per
/// beat. The modulo is the positive one, so a position before the bar
/// origin runs on in the same direction instead of mirroring.
inline double modSongPhase(const qvStreamInfo& info, double twiceCycles, double offset, int frames = 0)
{
    const double beats = info.position() - info.beatOrigin() + double(frames) * info.beatsPerSample();
    double p = std::fmod(beats * twiceCycles + offset, 2.0);
    if (p < 0.0)
        p += 2.0;
    return p - 1.0;
}

/// `target` moved by whole periods (2) to lie within 1 of `phase`, so that
/// the LFO chases it the short way round.
inline double modNearestPhase(double target, double phase)
{
    while (target - phase > 1.0)
        target -= 2.0;
    while (target - phase < -1.0)
        target += 2.0;
    return target;
}

/// For an LFO stepped once every `interval` samples by a countdown (the
/// step falls on the sample where the countdown reaches 0, which then
/// restarts at `interval`): how many steps `frames` samples hold, with the
/// countdown moved on as rendering them would have. A silent block advances
/// the LFO by exactly this many steps, so it keeps time with the blocks
/// that are rendered.
inline int modStepsIn(int& countdown, int frames, int interval)
{
    if (frames < countdown) {
        countdown -= frames;
        return 0;
    }
    const int after = frames - countdown; // samples after the first step
    const int steps = 1 + after / interval;
    countdown = interval - after % interval;
    return steps;
}

/// The same countdown walked a run at a time, so that the samples between
/// two steps render in one loop without a call: whether the step falls on
/// the first of the next `frames` samples (the countdown then restarts at
/// `interval`), and how many samples run before the next one.
inline int modRunToStep(int& countdown, int interval, int frames, bool& stepFirst)
{
    stepFirst = countdown <= 1;
    if (stepFirst)
        countdown = interval + 1;
    const int run = frames < countdown - 1 ? frames : countdown - 1;
    countdown -= run;
    return run;
}

/// A delay time in samples (a chorus depth or pre-delay) that glides to its
/// target by a fraction of the usual ramp step. It stops gliding once it is
/// within a tenth of a sample (plus 0.1 % of its value) of the target; the
/// owner's ramp flag is kept raised only while it is further away than that.
struct ModDelayGlide
{
    K7Relaxed<float> target{0.0f};
    float current = 0.0f;
    float increment = 0.0f;

    /// Block start, with the module's smoothing step scaled by `share`.
    /// Answers whether the value is still far from its target.
    bool begin(float smoothingStep, float share)
    {
        const float goal = target.get();
        increment = (goal - current) * smoothingStep * share;
        if (increment < K7Ramp::SnapBelow && increment > -K7Ramp::SnapBelow) {
            current = goal;
            increment = 0.0f;
        }
        return std::fabs(goal - current) > 0.1f + 0.001f * current;
    }
    void snap()
    {
        current = target.get();
        increment = 0.0f;
    }
};

/// The step index of a stepped type at normalised value x.
template <class Type>
inline int modStep(const Type& type, float x)
{
    return type.toStep(x) - type.stepOffset();
}
