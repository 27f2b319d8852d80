/*
 * Shares a source between two neighbouring circle speakers, the fifth being next to the first.
 */
#include "panning/PanningCommon.h"

#include <cmath>

namespace panning {

void place(float p, float a, float speakers[kCircleSpeakers])
{
    // Whole turns drop out: p = -0.1 becomes 0.9, midway between speakers 4 and 0.
    const float f = p - std::floor(p);
    for (int i = 0; i < kCircleSpeakers; ++i)
        speakers[i] = kPlacementFloor;
    const int j = f < 0.2f ? 0 : f < 0.4f ? 1 : f < 0.6f ? 2 : f < 0.8f ? 3 : 4;
    const float d = 5.0f * (f - 0.2f * float(j));
    speakers[j] = a * panKernel(d) + kPlacementFloor;
    speakers[(j + 1) % kCircleSpeakers] = a * panKernel(d - 1.0f) + kPlacementFloor;
}

} // namespace panning
