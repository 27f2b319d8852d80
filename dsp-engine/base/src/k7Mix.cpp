/*
 * In-place float mixing; the ramp variants return the gain reached after count steps, so the next
 * block can continue the ramp.
 */
#include "K7Base/k7Mix.h"

void mixAdd(float* dst, const float* src, int count, float gain)
{
    for (int i = 0; i < count; ++i)
        dst[i] += gain * src[i];
}

float mixAddRamp(float* dst, const float* src, int count, float gain, float step)
{
    float g = gain;
    for (int i = 0; i < count; ++i) {
        dst[i] += g * src[i];
        g += step;
    }
    return g;
}

float crossfadeRamp(float* dst, const float* src, int count, float gain, float step)
{
    float g = gain;
    for (int i = 0; i < count; ++i) {
        // Gain 0 keeps dst and gain 1 gives src, up to rounding.
        dst[i] += g * (src[i] - dst[i]);
        g += step;
    }
    return g;
}
