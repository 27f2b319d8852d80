#pragma once
// A hard clipper at +-threshold whose corner is smoothed over half a sample:
// each output is the mean of the clipped curve over the straight line from
// the previous input to this one, so the corner adds far less aliasing than
// a plain clip. The stage works on magnitudes in the direction of the last
// polarity and turns round when the input changes sign.
//
// Three floats in this order (the layout the owning voices and effects
// keep); audio thread.

struct ClipStage
{
    /// Stores the threshold; polarity -1 for a negative initial value, else
    /// +1; last value = |initial|. Effects reset with initial 0.
    void reset(float threshold_, float initial)
    {
        threshold = threshold_;
        polarity = initial < 0.0f ? -1.0f : 1.0f;
        last = initial < 0.0f ? -initial : initial;
    }
    /// The same set-up under the name the instrument voices use.
    void set(float threshold_, float initial) { reset(threshold_, initial); }

    float process(float input)
    {
        if (input * polarity < 0.0f) {
            polarity = -polarity;
            last = -last;
            if (last < -threshold)
                last = -threshold;
        }
        const float e = input * polarity;
        const float g = last;
        last = e;
        if (e < threshold) {
            if (g < threshold)
                return polarity * ((e + g) * 0.5f);
            return polarity * (threshold + 0.5f * (e - threshold) * (threshold - e) / (g - e));
        }
        if (g < threshold)
            return polarity * (threshold - 0.5f * (threshold - g) * (threshold - g) / (e - g));
        return polarity * threshold;
    }

    /// +1 or -1.
    float polarity = 1.0f;
    /// The previous input's magnitude in the polarity's direction.
    float last = 0.0f;
    float threshold = 0.0f;
};

/// The instrument voices' name for a stage set up with a signed start value.
using SignedGain = ClipStage;

static_assert(sizeof(ClipStage) == 3 * sizeof(float), "three floats: polarity, last, threshold");
