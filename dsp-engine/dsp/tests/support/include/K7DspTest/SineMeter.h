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
/// The window's and the bin's phasors turn by one rotation a sample instead
/// of a cosine and a sine each (the pitch searches call this a hundred times
/// over a note, in tests built without optimisation); both are set from
/// their exact angles every 1024 samples, so rounding stays near 1e-13.
inline double sineAmplitude(const float* y, int n, double cyclesPerSample)
{
    const double windowStep = kTwoPi / n;
    const double binStep = kTwoPi * cyclesPerSample;
    const double windowCos = std::cos(windowStep), windowSin = std::sin(windowStep);
    const double binCos = std::cos(binStep), binSin = std::sin(binStep);
    double windowRe = 0.0, windowIm = 0.0, binRe = 0.0, binIm = 0.0;
    double re = 0.0;
    double im = 0.0;
    double weights = 0.0;
    for (int i = 0; i < n; ++i) {
        if (i % 1024 == 0) {
            windowRe = std::cos(windowStep * (i + 0.5));
            windowIm = std::sin(windowStep * (i + 0.5));
            binRe = std::cos(binStep * i);
            binIm = std::sin(binStep * i);
        }
        const double w = 0.5 - 0.5 * windowRe;
        const double v = w * y[i];
        re += v * binRe;
        im += v * binIm;
        weights += w;
        const double nextWindowRe = windowRe * windowCos - windowIm * windowSin;
        windowIm = windowRe * windowSin + windowIm * windowCos;
        windowRe = nextWindowRe;
        const double nextBinRe = binRe * binCos - binIm * binSin;
        binIm = binRe * binSin + binIm * binCos;
        binRe = nextBinRe;
    }
    return 2.0 * std::sqrt(re * re + im * im) / weights;
}

inline double decibels(double gain)
{
    return 20.0 * std::log10(gain);
}

} // namespace k7dsptest
