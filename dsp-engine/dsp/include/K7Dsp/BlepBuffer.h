#pragma once
// A band-limited step: a signal that jumps between samples (a sample-and-
// hold changing its value at a fractional instant) aliases unless the jump
// is smoothed to the band the output can carry. The owner integrates the
// values this ring gives back one slot per frame, so each step goes in as
// its derivative: a windowed-sinc impulse whose taps sum to the step's
// height, placed at the fractional instant. The integrated step then rises
// over 16 frames centred 8 frames after the instant: a latency of 8 frames
// that the owner's dry path does not see (its mix is of a different signal
// anyway).
//
// The impulse comes from one static table of 64 phases (plus the first of
// the next sample, for interpolation) of 16 taps each, built once before
// main; each phase sums to exactly 1, so the integrated step lands on its
// height without a residue. Owned by one channel of one module; audio
// thread; nothing allocates.

struct BlepBuffer
{
    static constexpr int Taps = 16;
    static constexpr int Phases = 64;

    /// Adds a step of `height` at `fraction` (0 ... 1: from the previous
    /// frame to the current one) into the ring, starting at the current
    /// slot. The fraction is limited to 0 ... 1.
    void addStep(float fraction, float height);

    /// The current slot's value; the slot is cleared and the ring moves on.
    float take()
    {
        const float v = ring[index];
        ring[index] = 0.0f;
        index = (index + 1) & (Taps - 1);
        return v;
    }

    /// Ring and index back to rest.
    void clear();

    float ring[Taps] = {};
    int index = 0;
};
