#pragma once
// An audio source hands out stereo 32-bit float frames of an audio file by
// position: read fills a left and a right array, length answers the frames.
// Sources are shared by counted reference (clips, the recorder, the
// stretchers) and live as long as the last one.

#include "qelBase/Refcounted.h"

class AudioSource : public virtual qel::refcounted
{
public:
    /// Frames [pos, pos + count) into left and right; answers the frames
    /// delivered (each kind says what happens to the rest).
    virtual int read(int pos, int count, float* left, float* right) = 0;
    /// Frames in the source.
    virtual int length() = 0;
};
