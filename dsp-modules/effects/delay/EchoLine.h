#pragma once
// Pieces the stereo echo modules (Delay, DynamicDelay, ValvetoneDelay)
// share: the interleaved stereo delay line and the echo-path filter.
//
// The line is a ring of interleaved frames: slot 2k holds the left and slot
// 2k + 1 the right sample of frame k. The write index is always even.
// Offsets count slots back from the write index: an even offset 2n reads
// the left sample n frames back, an odd offset 2n - 1 the right sample n
// frames back (the current frame's right sample is written at W + 1).
// Offsets run from -1 to the line length, so a read index is W - offset,
// plus the length when negative, and stays inside the line.
//
// Owned by one module; sized in prepare, read and written by process.

#include "K7Engine/K7FloatBuffer.h"

/// Above this a High Cut setting passes everything (coefficient 1).
constexpr float kEchoHighCutOpenAbove = 0.99f;

struct EchoLine
{
    /// A zeroed line of `slots` slots (even), write index 0. Allocates:
    /// prepare only.
    void resize(int slots)
    {
        buffer.resize(slots, 0);
        length = buffer.data ? slots : 0;
        write = 0;
    }
    /// The read index `offset` slots behind the write index.
    int readIndex(int offset) const
    {
        const int r = write - offset;
        return r < 0 ? r + length : (r >= length ? r - length : r);
    }
    /// An index moved on by one frame.
    int next(int index) const
    {
        index += 2;
        return index >= length ? index - length : index;
    }

    K7FloatBuffer buffer;
    /// Slots in use; 0 until prepared.
    int length = 0;
    /// Slot of the current frame's left sample.
    int write = 0;
};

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

/// The fade that brings the echo input in after prepare: G rises from 0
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
