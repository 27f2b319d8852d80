#pragma once
// The pitch of a rendered note, for the tests that bounce the program's
// instruments.

#include <cmath>
#include <vector>

namespace apptest {

/// The period in frames of the strongest repetition in `frames` between
/// `shortest` and `longest` (normalised autocorrelation, its peak refined
/// by a parabola through the neighbours).
inline double periodOf(const std::vector<float>& frames, int shortest, int longest)
{
    const int n = int(frames.size()) - longest;
    auto correlation = [&](int lag) {
        double sum = 0.0, a = 0.0, b = 0.0;
        for (int i = 0; i < n; ++i) {
            sum += double(frames[size_t(i)]) * frames[size_t(i + lag)];
            a += double(frames[size_t(i)]) * frames[size_t(i)];
            b += double(frames[size_t(i + lag)]) * frames[size_t(i + lag)];
        }
        return sum / std::sqrt(a * b + 1e-30);
    };
    int best = shortest;
    double bestValue = -2.0;
    for (int lag = shortest; lag <= longest; ++lag) {
        const double value = correlation(lag);
        if (value > bestValue) {
            bestValue = value;
            best = lag;
        }
    }
    const double before = correlation(best - 1), after = correlation(best + 1);
    const double curve = before - 2.0 * bestValue + after;
    return curve < 0.0 ? best + 0.5 * (before - after) / curve : double(best);
}

} // namespace apptest
