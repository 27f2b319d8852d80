#pragma once
// Measuring what a tone holds besides its harmonics, for tests of
// band-limited oscillators: the energy of the spectrum outside the
// harmonics of f0, of a signal of a power-of-two length under a
// Blackman-Harris window (its side lobes are 92 dB down, so what lies
// between the harmonics is the signal's own).

#include "K7Dsp/FourierTransform.h"

#include <cmath>
#include <vector>

namespace k7dsptest {

/// The energy between the harmonics of f0 below `belowHz`; `total`, when
/// given, receives the energy of every bin.
inline double energyBetweenHarmonics(const std::vector<float>& x, double f0, double rate, double* total = nullptr,
                                     double belowHz = 1e30)
{
    const int n = int(x.size());
    std::vector<float> bins(std::size_t(2 * n));
    constexpr double pi = 3.14159265358979323846;
    for (int i = 0; i < n; ++i) {
        const double a = 2.0 * pi * i / n;
        const double w = 0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) - 0.01168 * std::cos(3 * a);
        bins[std::size_t(2 * i)] = float(w * x[std::size_t(i)]);
        bins[std::size_t(2 * i + 1)] = 0.0f;
    }
    fourierTransform(bins.data(), n, 0);
    const double binHz = rate / n;
    double energy = 0.0;
    double all = 0.0;
    for (int b = 1; b < n / 2; ++b) {
        const double f = b * binHz;
        const double re = bins[std::size_t(2 * b)];
        const double im = bins[std::size_t(2 * b + 1)];
        all += re * re + im * im;
        const double harmonic = std::round(f / f0) * f0;
        if (std::fabs(f - harmonic) < 12 * binHz || f >= belowHz)
            continue; // a harmonic's main lobe, or above the band measured
        energy += re * re + im * im;
    }
    if (total)
        *total = all;
    return energy;
}

} // namespace k7dsptest
