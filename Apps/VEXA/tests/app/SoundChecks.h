#pragma once
// What the tests that bounce whole songs measure in the files: the power of
// a note's frequency over a stretch of frames (a Hann-windowed Goertzel
// filter), the strongest note in a range, the level of what lies below a
// frequency, and where a part that falls silent between its notes starts
// each one. One channel of frames at a known rate.

#include <algorithm>
#include <cmath>
#include <vector>

namespace apptest {

/// The frequency of a MIDI note (A4 = 69 = 440 Hz); fractions are cents.
inline double noteHz(double note)
{
    return 440.0 * std::pow(2.0, (note - 69.0) / 12.0);
}

/// The MIDI note of a frequency.
inline double noteToNumber(double hz)
{
    return 69.0 + 12.0 * std::log2(hz / 440.0);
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

/// The strongest note between `lowest` and `highest` in frames [from, to),
/// in steps of five cents.
inline double strongestNote(const std::vector<float>& x, int from, int to, double lowest, double highest,
                            double rate)
{
    double best = lowest, bestPower = -1.0;
    for (double note = lowest; note <= highest; note += 0.05) {
        const double power = tonePower(x, from, to, noteHz(note), rate);
        if (power > bestPower) {
            bestPower = power;
            best = note;
        }
    }
    return best;
}

/// The RMS level of frames [from, to) of `x` through two one-pole low
/// passes at `hz` (run from the start of `x`).
inline double levelBelow(const std::vector<float>& x, int from, int to, double hz, double rate)
{
    const double a = std::exp(-2.0 * 3.14159265358979323846 * hz / rate);
    double y1 = 0.0, y2 = 0.0, energy = 0.0;
    to = std::min(to, int(x.size()));
    for (int i = 0; i < to; ++i) {
        y1 = (1.0 - a) * x[size_t(i)] + a * y1;
        y2 = (1.0 - a) * y1 + a * y2;
        if (i >= from)
            energy += y2 * y2;
    }
    return to > from ? std::sqrt(energy / (to - from)) : 0.0;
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
