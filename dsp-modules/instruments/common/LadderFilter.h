#pragma once
// The four-pole ladder low-pass of the synth modules: four one-pole stages
// with trapezoidal steps and a soft-limited feedback of the output's
// difference from the input (so the level at DC stays unity whatever the
// resonance). Coefficients once per control tick; one sample per call.
// Plain data, kept inside a voice record.

#include <algorithm>

struct LadderFilter
{
    /// Stage coefficient and feedback.
    float g = 0.0f;
    float k = 0.0f;
    float y1 = 0.0f;
    float y2 = 0.0f;
    float y3 = 0.0f;
    float y4 = 0.0f;
    /// The first stage's previous input.
    float previousInput = 0.0f;

    void clear() { y1 = y2 = y3 = y4 = previousInput = 0.0f; }

    /// cutoff: the frequency over the rate in radians (what a synth's control
    /// tick gives); resonance 0 ... 1.
    void setCoefficients(float cutoff, float resonance)
    {
        // 0.278 c: the stage's warped gain, bent upwards towards the top so
        // that the knob's end still opens the filter; never 1, where a stage
        // stops being stable.
        float g0 = 0.278f * cutoff * (0.278f * 0.426f * cutoff + 1.0f);
        g0 = std::min(g0, 0.99f);
        g = g0 * ((1.0f - g0) * 0.8f + 1.0f);
        // Feedback for self-oscillation at full resonance across the range.
        const float e = g0 - 0.366f;
        k = (e * e * (20.0f * e * e + 7.0f) + 2.5f) * 1.0576f * resonance * (1.0f - g0);
    }

    float process(float x)
    {
        float a = y4 - x;
        a = std::max(-2.0f, std::min(2.0f, a));
        const float u = x - (a - a * a * a * (1.0f / 12.0f)) * k;
        const float o1 = y1;
        const float o2 = y2;
        const float o3 = y3;
        y1 += g * (u + previousInput - 2.0f * y1);
        previousInput = u;
        y2 += g * (y1 + o1 - 2.0f * y2);
        y3 += g * (y2 + o2 - 2.0f * y3);
        y4 += g * (y3 + o3 - 2.0f * y4);
        return y4;
    }
};
