#pragma once
// Slice sequencer patterns the slice tests start from.

#include "slice/SlicePattern.h"

namespace slicetest {

/// `count` steps a sixteenth apart, slice n on step n, over `beats`.
inline slice::SliceSeqPattern sixteenths(int count, float beats = 4.0f)
{
    slice::SliceSeqPattern p;
    p.count = count;
    p.loopEnd = beats;
    for (int i = 0; i < count; ++i) {
        p.steps[i].start = 0.25f * float(i);
        p.steps[i].slice = i;
    }
    return p;
}

} // namespace slicetest
