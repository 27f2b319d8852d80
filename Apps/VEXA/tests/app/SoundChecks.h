#pragma once
// What the tests that bounce whole songs measure in the files: the power of
// a note's frequency over a stretch of frames (a Hann-windowed Goertzel
// filter) and whether it is a peak, the level, the share of the power in a
// band, what lies above a frequency, and where notes start: by the rise of
// the signal's movement, or where a part that falls silent between its
// notes rises again. One channel of frames at a known rate.

#include "K7Dsp/FourierTransform.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace apptest {

/// The frequency of a MIDI note (A4 = 69 = 440 Hz); fractions are cents.
inline double noteHz(double note)
{
    return 440.0 * std::pow(2.0, (note - 69.0) / 12.0);
}

/// The power of `hz` in frames [from, to) of `x`, Hann-windowed: a tone of
/// amplitude a at `hz` gives about a² / 16.
inline double tonePower(const std::vector<float>& x, int from, int to, double hz, double rate)
{
    from = std::max(from, 0);
    to = std::min(to, int(x.size()));
    const int n = to - from;
    if (n < 2)
        return 0.0;
    const double pi = 3.14159265358979323846;
    const double c = 2.0 * std::cos(2.0 * pi * hz / rate);
    double s1 = 0.0, s2 = 0.0;
    for (int i = 0; i < n; ++i) {
        const double window = 0.5 - 0.5 * std::cos(2.0 * pi * i / (n - 1));
        const double s = x[size_t(from + i)] * window + c * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return (s1 * s1 + s2 * s2 - c * s1 * s2) / (double(n) * n);
}

/// Whether `note` sounds in frames [from, to): its frequency is a peak of
/// the spectrum (`prominence` times the power a quarter tone to either
/// side) and within `range` of the strongest of the notes `others`.
inline bool noteSounds(const std::vector<float>& x, int from, int to, double note, double rate,
                       const std::vector<int>& others, double prominence = 5.0, double range = 1e-3)
{
    const double power = tonePower(x, from, to, noteHz(note), rate);
    const double beside = std::max(tonePower(x, from, to, noteHz(note - 0.5), rate),
                                   tonePower(x, from, to, noteHz(note + 0.5), rate));
    double strongest = power;
    for (int other : others)
        strongest = std::max(strongest, tonePower(x, from, to, noteHz(other), rate));
    return power > prominence * beside && power > range * strongest;
}

/// The RMS level of frames [from, to) of `x`.
inline double rmsOf(const std::vector<float>& x, size_t from, size_t to)
{
    to = std::min(to, x.size());
    double sum = 0.0;
    for (size_t i = from; i < to; ++i)
        sum += double(x[i]) * x[i];
    return to > from ? std::sqrt(sum / double(to - from)) : 0.0;
}

/// Onsets in x[from, to): 10 ms windows in which the signal's movement
/// (the level of its first difference, where an attack shows above what
/// still rings) grows more than 1.6 times (+4 dB) over the mean of the three
/// windows before (taken before `from` too), above 1e-4; an onset is
/// counted once for the 50 ms after it.
inline int onsetsIn(const std::vector<float>& x, size_t from, size_t to, int rate)
{
    const size_t w = size_t(rate / 100);
    to = std::min(to, x.size());
    std::vector<double> level;
    for (size_t at = std::max<size_t>(from, 3 * w + 1) - 3 * w; at + w <= to; at += w) {
        double sum = 0.0;
        for (size_t i = at; i < at + w; ++i)
            sum += std::pow(double(x[i]) - x[i - 1], 2.0);
        level.push_back(std::sqrt(sum / double(w)));
    }
    int onsets = 0;
    for (size_t i = 3; i < level.size(); ++i) {
        const double before = (level[i - 1] + level[i - 2] + level[i - 3]) / 3.0;
        if (level[i] > 1.6 * before && level[i] > 1e-4) {
            ++onsets;
            i += 4;
        }
    }
    return onsets;
}

/// The share of x[from, to)'s power from `low` to `high` Hz (the spectra of
/// its 8192-frame Hann windows summed).
inline double bandShare(const std::vector<float>& x, size_t from, size_t to, double low, double high, int rate)
{
    constexpr int n = 8192;
    const double pi = 3.14159265358979323846;
    double in = 0.0, all = 0.0;
    for (size_t start = from; start + n <= std::min(to, x.size()); start += n / 2) {
        std::vector<float> data(2 * n, 0.0f);
        for (int i = 0; i < n; ++i)
            data[size_t(2 * i)] = float((0.5 - 0.5 * std::cos(2.0 * pi * i / n)) * x[start + size_t(i)]);
        fourierTransform(data.data(), n, 0);
        for (int k = 1; k < n / 2; ++k) {
            const double p = double(data[size_t(2 * k)]) * data[size_t(2 * k)] +
                             double(data[size_t(2 * k + 1)]) * data[size_t(2 * k + 1)];
            all += p;
            const double hz = double(k) * rate / n;
            if (hz >= low && hz < high)
                in += p;
        }
    }
    return all > 0.0 ? in / all : 0.0;
}

/// `x` without what lies below `hz`: the input less a one-pole low pass.
inline std::vector<float> highPassed(const std::vector<float>& x, double hz, double rate)
{
    const double a = std::exp(-2.0 * 3.14159265358979323846 * hz / rate);
    std::vector<float> high(x.size());
    double low = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        low = (1.0 - a) * x[i] + a * low;
        high[i] = float(x[i] - low);
    }
    return high;
}

/// The frames at which `x` rises above `threshold` after at least `quiet`
/// frames at or below it: where a part that falls silent between its notes
/// starts each one.
inline std::vector<int> onsetsAbove(const std::vector<float>& x, float threshold, int quiet)
{
    std::vector<int> onsets;
    int below = quiet;
    for (int i = 0; i < int(x.size()); ++i) {
        if (std::abs(x[size_t(i)]) > threshold) {
            if (below >= quiet)
                onsets.push_back(i);
            below = 0;
        } else {
            ++below;
        }
    }
    return onsets;
}

} // namespace apptest
