#pragma once
// Measuring filters with sines, for tests: the amplitude of one frequency in
// a rendered signal, and the level in decibels. A filter fed a sine answers
// with a sine of the same frequency once its start-up has died away, so one
// Hann-windowed DFT bin over the settled part is its gain; the window keeps
// the mirror image of the bin out when the part holds no whole number of
// periods.

#include <cmath>
#include <vector>

namespace k7dsptest {

constexpr double kTwoPi = 6.283185307179586;

/// amplitude x sin(2 pi frequency i + phase) for i < n.
inline std::vector<float> sine(int n, double cyclesPerSample, double amplitude = 1.0,
                               double phase = 0.0)
{
    std::vector<float> out(std::size_t(n > 0 ? n : 0));
    for (int i = 0; i < n; ++i)
        out[std::size_t(i)] = float(amplitude * std::sin(kTwoPi * cyclesPerSample * i + phase));
    return out;
}

/// The amplitude of the component at the given frequency in y[0..n).
inline double sineAmplitude(const float* y, int n, double cyclesPerSample)
{
    double re = 0.0;
    double im = 0.0;
    double weights = 0.0;
    for (int i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(kTwoPi * (i + 0.5) / n);
        const double a = kTwoPi * cyclesPerSample * i;
        re += w * y[i] * std::cos(a);
        im += w * y[i] * std::sin(a);
        weights += w;
    }
    return 2.0 * std::sqrt(re * re + im * im) / weights;
}

inline double decibels(double gain)
{
    return 20.0 * std::log10(gain);
}

} // namespace k7dsptest
