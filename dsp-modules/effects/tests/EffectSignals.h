#pragma once
// Test signals and the measurements made on what an effect returns: a sine on
// both channels, the level of a stretch, a frequency from its zero crossings,
// and a Hann-windowed spectrum with its peaks placed between bins.

#include "EffectTestRig.h"

#include "K7Dsp/FourierTransform.h"
#include "K7DspTest/SineMeter.h"

#include <cmath>
#include <vector>

namespace effecttest {

/// amplitude x sin(2 pi cyclesPerSample i + phase) on both channels.
inline Stereo sineBoth(int frames, double cyclesPerSample, double amplitude, double phase = 0.0)
{
    Stereo s(frames);
    s.left = k7dsptest::sine(frames, cyclesPerSample, amplitude, phase);
    s.right = s.left;
    return s;
}

/// 100 Hz at amplitude 0.5 from frame `start` on, the right channel a
/// quarter period ahead: smooth enough that any jump in an output stands out
/// in its second difference.
inline Stereo slowSine(int frames, int start, float rate)
{
    Stereo s(frames);
    const double w = 2.0 * M_PI * 100.0 / rate;
    for (int i = 0; i < frames; ++i) {
        s.left[std::size_t(i)] = float(0.5 * std::sin(w * (start + i)));
        s.right[std::size_t(i)] = float(0.5 * std::cos(w * (start + i)));
    }
    return s;
}

/// Root mean square of x[from, from + n).
inline double rms(const std::vector<float>& x, int from, int n)
{
    double sum = 0.0;
    for (int i = from; i < from + n; ++i)
        sum += double(x[std::size_t(i)]) * double(x[std::size_t(i)]);
    return std::sqrt(sum / n);
}

/// The frequency (Hz) of x[0..n) from its sign changes: two a period.
/// Silence has none.
inline double crossingRate(const float* x, int n, float rate)
{
    int crossings = 0;
    for (int i = 1; i < n; ++i) {
        if ((x[i - 1] < 0.0f) != (x[i] < 0.0f))
            ++crossings;
    }
    return 0.5 * crossings * double(rate) / n;
}

/// Magnitudes of the n / 2 bins of a Hann-windowed FFT of x[0..n); n is a
/// power of two.
inline std::vector<double> spectrumOf(const float* x, int n)
{
    std::vector<float> data(std::size_t(2 * n));
    for (int i = 0; i < n; ++i)
        data[std::size_t(2 * i)] = float(x[i] * (0.5 - 0.5 * std::cos(2.0 * M_PI * i / n)));
    fourierTransform(data.data(), n, 0);
    std::vector<double> m(std::size_t(n / 2));
    for (int k = 0; k < n / 2; ++k)
        m[std::size_t(k)] = std::hypot(data[std::size_t(2 * k)], data[std::size_t(2 * k + 1)]);
    return m;
}

/// Where the peak at bin k (0 < k < m.size() - 1) of a spectrum lies, in
/// bins: the top of a parabola through it and its neighbours, since a tone
/// seldom falls on a bin.
inline double peakBin(const std::vector<double>& m, int k)
{
    const double a = m[std::size_t(k - 1)], b = m[std::size_t(k)], c = m[std::size_t(k + 1)];
    return k + 0.5 * (a - c) / (a - 2.0 * b + c);
}

} // namespace effecttest
