/*
 * Finds a signal's period by windowed autocorrelation. setSize comes first, allocating the buffers
 * and building the window; detect then correlates the weighted block with the plain signal at
 * rising lags and picks a peak. Each detect overwrites the shared work and result buffers, so
 * concurrent calls need separate trackers.
 */
#include "K7Samples/K7PitchTracker.h"

#include "k7PitchDot.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kTwoPi = 6.283185307179586;
// A peak must reach this share of the best one so far to be considered.
constexpr float kPeakShare = 0.7f;
// Score penalty per e-fold of the period over the best one so far.
constexpr float kLongerPeriodPenalty = 0.15f;

} // namespace

void K7PitchTracker::setSize(int windowSize_, int maxLag)
{
    windowSize = std::max(windowSize_, 1);
    maxLagAllocated = std::max(maxLag, 1);
    work.reset(new float[size_t(windowSize)]);
    window.reset(new float[size_t(windowSize)]);
    result.reset(new float[size_t(maxLagAllocated) + 1]());
    for (int i = 0; i < windowSize; ++i)
        window[i] = float(0.5 - 0.5 * std::cos(kTwoPi * (i + 1) / (windowSize + 1)));
}

// Reads x up to index windowSize + maxLag - 2, after maxLag is clamped.
float K7PitchTracker::detect(const float* x, int minLag, int maxLag, float* confidence)
{
    maxLag = std::min(maxLag, maxLagAllocated);
    minLag = std::max(minLag, 1);
    *confidence = 0.0f;
    if (!work || minLag >= maxLag)
        return float(maxLag);

    for (int k = 0; k < windowSize; ++k)
        work[k] = window[k] * x[k];
    const double energy = pitchDot(work.get(), x, windowSize);
    // Silence gives zero correlations, so the search never arms and maxLag returns with confidence
    // 0.
    const double norm = energy > 0.0 ? 1.0 / energy : 0.0;

    float* r = result.get();
    r[minLag - 1] = 0.0f;
    float best = 0.0f;
    float period = float(maxLag);
    bool armed = false;
    for (int i = minLag; i < maxLag; ++i) {
        const float now = float(norm * pitchDot(work.get(), x + i, windowSize));
        r[i] = now;
        if (!armed) {
            // Peaks count only once the correlation has left the lag-0 lobe.
            armed = now < 0.0f && i > minLag;
            continue;
        }
        const float peak = r[i - 1];
        const float before = r[i - 2];
        if (!(now < peak && before < peak && peak > kPeakShare * best))
            continue;
        const float d = now - before;
        // The strict peak test keeps this divisor positive. Neighbours 0.5 and 0.6 around 0.8 give
        // c = 2, height 0.8025 and a shift of +0.1 lag.
        const float c = 1.0f / (2.0f * peak - now - before);
        const float value = peak + 0.125f * d * d * c;
        r[i - 1] = value;
        const float position = float(i - 1) + 0.5f * d * c;
        const float v = std::min(value, 1.0f);
        // The first peak goes unpenalised, as period is still a placeholder. Doubling the period
        // costs about 10%: after 0.8, a peak needs roughly 0.893.
        const float score = best == 0.0f ? v : v * (1.0f - kLongerPeriodPenalty * std::log(position / period));
        if (score > best) {
            best = v;
            period = position;
        }
    }
    *confidence = best;
    return period;
}
