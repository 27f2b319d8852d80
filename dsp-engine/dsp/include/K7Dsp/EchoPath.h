#pragma once
// Pieces of an echo path that the delay modules share: the filter in the
// feedback loop, the fade that brings the echo input in after a reset, and
// the step of a linear crossfade from old read positions to new ones.
//
// Each is owned by one module and run on its processing thread. Nothing
// allocates.

/// Above this a High Cut setting passes everything (coefficient 1).
constexpr float kEchoHighCutOpenAbove = 0.99f;

/// The filter in an echo path: a one-pole low-pass (the high cut, cH = 1
/// passes everything) followed by the subtraction of a second one-pole
/// low-pass (the low cut). One per channel.
struct EchoFilter
{
    float step(float a, float cH, float cL)
    {
        h += (a - h) * cH;
        l += (h - l) * cL;
        return h - l;
    }
    void clear() { h = l = 0.0f; }

    float h = 0.0f;
    float l = 0.0f;
};

/// The fade that brings the echo input in after a reset: G rises from 0
/// towards 1 by (1 - G) x smoothing step per frame, recomputed per block.
struct InputFade
{
    /// Block start: the per-frame increment.
    float begin(float smoothingStep)
    {
        float q = (1.0f - gain) * smoothingStep;
        if (q < 1e-6f && q > -1e-6f) {
            gain = 1.0f;
            q = 0.0f;
        }
        return q;
    }

    float gain = 0.0f;
};

/// The per-frame step of a linear crossfade at `position` (0 ... 1) for a
/// block of `frames`: `step`, or less in the block where the fade ends, so
/// that the position lands on 1 rather than past it.
inline float k7CrossfadeStep(float position, int frames, float step)
{
    if (position + float(frames) * step > 1.0f)
        return (1.0f - position) / float(frames);
    return step;
}
