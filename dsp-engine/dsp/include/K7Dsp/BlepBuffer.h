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
//
// The voice oscillators use the same ring with a kernel of their own
// (addStepAgo, next, reset): an impulse whose 16 taps of every phase sum to
// 0.975, fed to a leaky integrator (their output decays towards 0 anyway, so
// a step settling at 97.5 % of its height is of no account), with the
// fraction measured back from the frame next() gives next. That kernel's
// centre lies 7.99 frames after the instant; its zero crossings sit at
// +-1.10, 2.21, 3.32, 4.45 and 5.60 frames and its response is 16 dB down
// at the Nyquist frequency and 35 dB down 10 % above it.

struct BlepBuffer
{
    static constexpr int Taps = 16;
    static constexpr int Phases = 64;
    /// What the taps of one phase of the oscillators' kernel sum to.
    static constexpr float OscillatorKernelSum = 0.975f;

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

    /// The oscillators' form: adds the impulse of a step of `height` that
    /// happened `ago` (0 ... 1, limited to it) of a frame before the frame
    /// next() gives next: tap k of the impulse goes into the slot k frames
    /// on. With ago 0 the slots receive the kernel's phase-0 taps.
    void addStepAgo(float ago, float height);
    /// A step of height exactly 1 at `ago`: the kernel written unscaled.
    void addUnitStep(float ago) { addStepAgo(ago, 1.0f); }
    /// An oscillator edge: `ago` limited to 0 ... 1; a height of exactly 1
    /// goes through addUnitStep, others through addStepAgo, and heights of
    /// 0.001 or less in magnitude are dropped (a saw that is almost pure
    /// writes no pulse edges).
    void addEdge(float ago, float height)
    {
        if (height == 1.0f)
            addUnitStep(ago);
        else if (height > 0.001f || height < -0.001f)
            addStepAgo(ago, height);
    }
    /// The current slot's value; the slot is cleared and the ring moves on.
    float next() { return take(); }
    /// Ring and index back to rest.
    void reset() { clear(); }
    /// Tap 0 ... 15 of the oscillators' kernel at phase 0 ... 64 (phase 64
    /// of tap k is phase 0 of tap k + 1; of tap 15 it is 0); 0 outside.
    static float oscillatorTap(int tap, int phase);

    float ring[Taps] = {};
    int index = 0;
};
