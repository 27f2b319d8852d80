#pragma once
// A read head of a delay line whose write index counts down by one sample
// per frame: it glides toward a target delay by moving at its own speed
// (samples per frame, at most 0), so that a new delay is reached smoothly
// over one control period instead of jumping.
//
// Speed -1 keeps pace with the writer (constant delay); the head never
// moves against the writer, so a longer delay is reached by standing still.

struct ModDelayHead
{
    int index = 0;
    float fraction = 0.0f;
    float speed = 0.0f;

    /// The delay in samples behind `write`; an index at or past the writer
    /// counts as a whole line behind when the difference is under `wrapBelow`
    /// (0 for heads that may sit on the writer, 1 for those that may not).
    float delay(int write, int lineLength, int wrapBelow) const
    {
        int d = index - write;
        if (d < wrapBelow)
            d += lineLength;
        return float(d) + fraction;
    }
    /// Sets the speed that reaches `target` in `period` frames.
    void aim(float target, int write, int lineLength, int wrapBelow, float period)
    {
        const float s = (target - delay(write, lineLength, wrapBelow)) / period - 1.0f;
        speed = s < 0.0f ? s : 0.0f;
    }
    /// Moves by one frame's speed, stepping whole samples down with wrap.
    void advance(int lastIndex)
    {
        fraction += speed;
        while (fraction < 0.0f) {
            if (--index < 0)
                index = lastIndex;
            fraction += 1.0f;
        }
    }
    /// Linear read at the head.
    float read(const float* line) const
    {
        return line[index] + fraction * (line[index + 1] - line[index]);
    }
};
