#pragma once
// The filter of the slice and stretch voices: a one-pole smoother (which
// also limits the bandwidth when the sample is read fast) into a
// two-integrator state-variable filter with a cubic soft limit on its band
// state, per channel. Coefficients are set once per control tick (32
// frames); per frame only the smoother and the two integrators run.
//
// The cutoff arrives as the natural log of the normalised angular frequency.
// Above about 1.9 - 0.8 x damping the filter would go unstable: there the
// damping moves towards a safe value (0.74 for low-pass, 0.48 otherwise),
// and band- and high-pass lose level by how far the cutoff went over.
//
// Plain data inside a voice record, used on the audio thread only.

#include <algorithm>
#include <cmath>
#include <cstdint>

struct SampleVoiceFilter
{
    enum Mode : int32_t { LowPass = 0, BandPass, HighPass, Equaliser };

    /// Keeps denormals out of the recursions.
    static constexpr float DenormalGuard = 1e-8f;

    /// One control tick: the coefficients for natural-log cutoff `cutoff`,
    /// damping `damping` (0.003 resonant ... 1.5 flat), and the read rate
    /// (the smoother never lets more than twice it through). Answers the
    /// level factor of the tick (below 1 for band- and high-pass driven
    /// over the top).
    float setUp(float cutoff, float dampingIn, Mode modeIn, bool on, float rate)
    {
        filterOn = on;
        mode = on ? modeIn : LowPass;
        float y = dampingIn;
        const float c = std::exp(cutoff);
        float g = c < 2.5f ? c - 0.0416f * c * c * c : c - 0.65f;
        float levelScale = 1.0f;
        const float limit = 1.9f - 0.8f * y;
        if (g > limit) {
            if (mode == BandPass || mode == HighPass)
                levelScale = 1.0f / (g - limit + 1.0f);
            y += ((mode == LowPass ? 0.74f : 0.48f) - y) * std::min(g - limit, 1.0f);
            g = 1.9f - 0.8f * y;
        }
        f = g;
        damping = y;
        const float open = std::min(g, 1.0f);
        highPassMix = 4.0f - 4.0f * open;
        const float s = on && (mode == LowPass || mode == BandPass) ? 1.35f * open : 1.35f;
        smoother = std::min(s, 2.0f * rate);
        return levelScale;
    }

    /// One frame of channel c (0 or 1).
    float process(int c, float x)
    {
        float& sm = smoothed[c];
        if (!filterOn) {
            // The smoother alone, at the filter's gain of two.
            sm += (2.0f * x + DenormalGuard - sm) * smoother;
            band[c] = low[c] = 0.0f;
            return sm;
        }
        sm += (x + DenormalGuard - sm) * smoother;
        const float hp = sm + previous[c] - damping * band[c] - low[c];
        float bp = band[c] + hp * f;
        bp -= 0.001f * bp * bp * bp;
        band[c] = bp;
        low[c] += bp * f;
        previous[c] = sm;
        switch (mode) {
        case LowPass: return low[c];
        case BandPass: return bp;
        case HighPass: return hp + (sm - x) * highPassMix;
        default: return 2.0f * sm - bp;
        }
    }

    /// The squares of the band and low states of both channels.
    float ringing() const
    {
        return band[0] * band[0] + band[1] * band[1] + low[0] * low[0] + low[1] * low[1];
    }

    void clear()
    {
        for (int c = 0; c < 2; ++c)
            smoothed[c] = previous[c] = band[c] = low[c] = 0.0f;
    }

    float f = 0.5f;
    float damping = 1.0f;
    float smoother = 1.35f;
    float highPassMix = 0.0f;
    Mode mode = LowPass;
    bool filterOn = true;
    float smoothed[2] = {};
    float previous[2] = {};
    float band[2] = {};
    float low[2] = {};
};
