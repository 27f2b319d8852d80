#pragma once
// The frames of a sample's data block that really hold audio, for the
// analyses that read it: a sample whose header promises more frames than its
// block carries (a cut file) is read only as far as the block goes.

#include "K7Samples/Sample.h"

#include <algorithm>
#include <cstdint>

inline int k7SampleBytesPerValue(const Sample& sample)
{
    return sample.bits == 16 ? 2 : sample.bits == 32 ? 4 : 0;
}

/// 0 for a sample without data, channels or a known sample format.
inline int k7UsableFrames(const Sample& sample)
{
    const int bytes = k7SampleBytesPerValue(sample);
    if (!sample.data || bytes == 0 || sample.channels <= 0 || sample.frames <= 0 || sample.size <= 0)
        return 0;
    const int64_t inBlock = int64_t(sample.size) / (int64_t(sample.channels) * bytes);
    return int(std::min<int64_t>(sample.frames, inBlock));
}
