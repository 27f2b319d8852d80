#pragma once
// Measuring rendered instrument sound in tests: peaks, the fundamental of a
// tone, a peak-following envelope and the times it crosses a level.

#include "K7DspTest/SineMeter.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace instrumenttest {

/// The largest magnitude of x[from, to).
inline float peak(const std::vector<float>& x, int from = 0, int to = -1)
{
    if (to < 0 || to > int(x.size()))
        to = int(x.size());
    float p = 0.0f;
    for (int i = std::max(0, from); i < to; ++i)
        p = std::max(p, std::fabs(x[std::size_t(i)]));
    return p;
}

inline bool allFinite(const std::vector<float>& x)
{
    return std::all_of(x.begin(), x.end(), [](float v) { return std::isfinite(v); });
}

/// The frequency (Hz) of the strongest component within 6 % of `expected`
/// in x[from, from + n): a Hann-windowed amplitude scan, refined by a
/// parabola through the best three points.
inline double fundamentalHz(const std::vector<float>& x, double rate, double expected, int from = 0, int n = -1)
{
    if (n < 0)
        n = int(x.size()) - from;
    const float* y = x.data() + from;
    const int steps = 120;
    const double low = expected * 0.94;
    const double step = expected * 0.12 / steps;
    int best = 0;
    double bestAmplitude = -1.0;
    std::vector<double> a(std::size_t(steps + 1));
    for (int i = 0; i <= steps; ++i) {
        a[std::size_t(i)] = k7dsptest::sineAmplitude(y, n, (low + i * step) / rate);
        if (a[std::size_t(i)] > bestAmplitude) {
            bestAmplitude = a[std::size_t(i)];
            best = i;
        }
    }
    double offset = 0.0;
    if (best > 0 && best < steps) {
        const double l = a[std::size_t(best - 1)];
        const double c = a[std::size_t(best)];
        const double r = a[std::size_t(best + 1)];
        const double d = l - 2.0 * c + r;
        if (d < 0.0)
            offset = 0.5 * (l - r) / d;
    }
    return low + (best + offset) * step;
}

/// The root mean square over a window of `window` samples centred on every
/// sample: the level of a tone over a whole number of its periods (or
/// nearly), without the lag of a window that looks back.
inline std::vector<float> centredRms(const std::vector<float>& x, int window)
{
    const int n = int(x.size());
    std::vector<double> sums(std::size_t(n + 1), 0.0);
    for (int i = 0; i < n; ++i)
        sums[std::size_t(i + 1)] = sums[std::size_t(i)] + double(x[std::size_t(i)]) * x[std::size_t(i)];
    std::vector<float> e(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const int a = std::max(0, i - window / 2);
        const int b = std::min(n, i - window / 2 + window);
        e[std::size_t(i)] = float(std::sqrt(std::max(0.0, sums[std::size_t(b)] - sums[std::size_t(a)]) / (b - a)));
    }
    return e;
}

/// The first index from `from` on where e rises to `level` or above; -1 none.
inline int firstAbove(const std::vector<float>& e, float level, int from = 0)
{
    for (int i = std::max(0, from); i < int(e.size()); ++i) {
        if (e[std::size_t(i)] >= level)
            return i;
    }
    return -1;
}

/// The first index from `from` on where e falls to `level` or below; -1 none.
inline int firstBelow(const std::vector<float>& e, float level, int from = 0)
{
    for (int i = std::max(0, from); i < int(e.size()); ++i) {
        if (e[std::size_t(i)] <= level)
            return i;
    }
    return -1;
}

/// The largest |x[i] - 2 x[i-1] + x[i-2]| of x[from, to): a click shows as a
/// second difference far above a tone's own.
inline float largestSecondDifference(const std::vector<float>& x, int from = 2, int to = -1)
{
    if (to < 0 || to > int(x.size()))
        to = int(x.size());
    float m = 0.0f;
    for (int i = std::max(2, from); i < to; ++i)
        m = std::max(m, std::fabs(x[std::size_t(i)] - 2.0f * x[std::size_t(i - 1)] + x[std::size_t(i - 2)]));
    return m;
}

} // namespace instrumenttest
