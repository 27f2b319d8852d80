#pragma once
// A metronome's click: a square wave whose sign changes every halfPeriod
// samples (a fractional count: the changes fall on whole frames, the pitch
// holds on average) while its amplitude decays by a constant factor per
// sample. The engine's metronome module and the Zadarudovo plug-in's
// metronome both click with it.
//
// Three floats; audio thread.

struct DecayingSquare
{
    /// A new click of `start` whose sign first changes `halfPeriod_`
    /// samples on.
    void start(float start, float halfPeriod_)
    {
        amplitude = start;
        phase = halfPeriod = halfPeriod_;
    }

    /// Adds the next `frames` samples to left[0..frames) and
    /// right[0..frames), each the one before times `decay`.
    void addTo(float* left, float* right, int frames, float decay)
    {
        // Local copies: the stores into the outputs could otherwise alias
        // the fields and force them through memory every sample.
        float a = amplitude, p = phase;
        const float h = halfPeriod;
        for (int i = 0; i < frames; ++i) {
            p -= 1.0f;
            if (p < 0.0f) {
                a = -a;
                p += h;
            }
            a *= decay;
            left[i] += a;
            right[i] += a;
        }
        amplitude = a;
        phase = p;
    }

    /// The current (signed) amplitude.
    float amplitude = 0.0f;
    /// Samples until the next sign change.
    float phase = 0.0f;
    float halfPeriod = 1.0f;
};
