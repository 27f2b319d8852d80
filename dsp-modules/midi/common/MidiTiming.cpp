#include "K7Midi/MidiTiming.h"

#include <cmath>

float triangleOfPhase(float a, float b)
{
    if (!(b > 0.0f))
        return 0.0f;
    const float d = std::fmod(a, 2.0f * b);
    const int n = int(d / b);
    if (n == 0)
        return d * 0.333333f;
    if (n == 1)
        return b * 0.333333f * (1.0f - (d - b) / b);
    return 0.0f;
}

float offsetToGrid(float a, float b, float* result)
{
    float offset = 0.0f;
    if (b >= 0.1f) {
        const float n = float(int(a / b));
        const float up = b * (n + 1.0f) - a;
        const float down = a - b * n;
        offset = up < down ? up : -down;
    }
    if (result)
        *result = offset;
    return offset;
}

double foldBarBeats(double beats)
{
    if (!(beats > 0.0) || !std::isfinite(beats))
        return 4.0;
    while (beats > 7.0)
        beats *= 0.5;
    while (beats < 2.0)
        beats *= 2.0;
    return beats;
}
