#pragma once
// The interleaved stereo delay line of the stereo echo modules (Delay,
// DynamicDelay, ValvetoneDelay): the storage and the write index of the ring
// that StereoEcho reads and writes (slot 2k left, 2k + 1 right of frame k).
//
// Owned by one module; sized in prepare, read and written by process.

#include "K7Engine/K7FloatBuffer.h"

#include "K7Dsp/EchoPath.h"
#include "K7Dsp/StereoEcho.h"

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

    K7FloatBuffer buffer;
    /// Slots in use; 0 until prepared.
    int length = 0;
    /// Slot of the current frame's left sample; always even.
    int write = 0;
};
