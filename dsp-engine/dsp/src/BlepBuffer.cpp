#include "K7Dsp/BlepBuffer.h"

#include <cmath>

namespace {

// Row p holds the impulse for a step at fraction p / Phases; row Phases is
// row 0 moved on by one frame, so that interpolation between the last phase
// and the next frame needs no wrap.
struct BlepTable
{
    float taps[BlepBuffer::Phases + 1][BlepBuffer::Taps];

    BlepTable()
    {
        // Cut-off at 0.9 of the Nyquist frequency: the Blackman window's
        // transition band then ends near the Nyquist frequency.
        constexpr double cutoff = 0.9;
        constexpr double pi = 3.14159265358979323846;
        constexpr double half = BlepBuffer::Taps / 2;
        for (int p = 0; p <= BlepBuffer::Phases; ++p) {
            const double fraction = double(p) / BlepBuffer::Phases;
            double sum = 0.0;
            double row[BlepBuffer::Taps];
            for (int k = 0; k < BlepBuffer::Taps; ++k) {
                // The slot read k frames from now lies k + 1 - fraction after
                // the step; the impulse is centred half the ring later.
                const double t = double(k) + 1.0 - fraction - half;
                const double x = cutoff * pi * t;
                const double sinc = std::fabs(x) < 1e-9 ? 1.0 : std::sin(x) / x;
                const double w = (t + half) / BlepBuffer::Taps; // 0 ... 1 over the window
                const double blackman = w <= 0.0 || w >= 1.0
                    ? 0.0
                    : 0.42 - 0.5 * std::cos(2.0 * pi * w) + 0.08 * std::cos(4.0 * pi * w);
                row[k] = sinc * blackman;
                sum += row[k];
            }
            for (int k = 0; k < BlepBuffer::Taps; ++k)
                taps[p][k] = float(row[k] / sum);
        }
    }
};

const BlepTable kBlepTable;

// The oscillators' kernel, tap k of phase p at (64 k + p - 511.5) / 64
// frames from its centre, in one run of 1024 values followed by a 0, so that
// phase 64 of a tap is phase 0 of the next. The kernel is an even cosine
// series over its span of +-(8 - 1/128) frames, each term vanishing at both
// ends: weights flat up to the sixth harmonic of the span and tapering over
// the next four, which makes a steep band edge just below the Nyquist
// frequency. Each phase is then scaled to sum to OscillatorKernelSum.
struct OscillatorKernel
{
    static constexpr int Size = BlepBuffer::Taps * BlepBuffer::Phases;
    float taps[Size + 1];

    OscillatorKernel()
    {
        constexpr double weights[] = {0.127860739, 0.123307946, 0.125606731, 0.126004048,
                                      0.123386229, 0.125208520, 0.076269505, 0.018525558,
                                      0.000987921, 0.000068050};
        constexpr int terms = int(sizeof(weights) / sizeof(weights[0]));
        constexpr double pi = 3.14159265358979323846;
        constexpr double span = 8.0 - 1.0 / 128.0;
        for (int i = 0; i < Size; ++i) {
            const double t = (double(i) - 511.5) / BlepBuffer::Phases;
            double v = 0.0;
            for (int j = 1; j <= terms; ++j)
                v += weights[j - 1] * (std::cos(pi * j * t / span) - (j % 2 ? -1.0 : 1.0));
            taps[i] = float(v);
        }
        taps[Size] = 0.0f;
        for (int p = 0; p < BlepBuffer::Phases; ++p) {
            double sum = 0.0;
            for (int k = 0; k < BlepBuffer::Taps; ++k)
                sum += taps[k * BlepBuffer::Phases + p];
            const double scale = BlepBuffer::OscillatorKernelSum / sum;
            for (int k = 0; k < BlepBuffer::Taps; ++k)
                taps[k * BlepBuffer::Phases + p] = float(taps[k * BlepBuffer::Phases + p] * scale);
        }
    }
};

const OscillatorKernel kOscillatorKernel;

} // namespace

void BlepBuffer::addStep(float fraction, float height)
{
    if (!(fraction > 0.0f))
        fraction = 0.0f;
    if (fraction > 1.0f)
        fraction = 1.0f;
    const float position = fraction * float(Phases);
    int p = int(position);
    if (p >= Phases)
        p = Phases - 1;
    const float between = position - float(p);
    const float* a = kBlepTable.taps[p];
    const float* b = kBlepTable.taps[p + 1];
    for (int k = 0; k < Taps; ++k)
        ring[(index + k) & (Taps - 1)] += height * (a[k] + between * (b[k] - a[k]));
}

void BlepBuffer::clear()
{
    for (float& v : ring)
        v = 0.0f;
    index = 0;
}

void BlepBuffer::addStepAgo(float ago, float height)
{
    if (!(ago > 0.0f))
        ago = 0.0f;
    if (ago > 1.0f)
        ago = 1.0f;
    const float position = ago * float(Phases);
    int p = int(position);
    if (p >= Phases)
        p = Phases - 1;
    const float between = position - float(p);
    const float* kernel = kOscillatorKernel.taps + p;
    for (int k = 0; k < Taps; ++k) {
        const float a = kernel[k * Phases];
        const float b = kernel[k * Phases + 1];
        ring[(index + k) & (Taps - 1)] += height * (a + between * (b - a));
    }
}

float BlepBuffer::oscillatorTap(int tap, int phase)
{
    if (tap < 0 || tap >= Taps || phase < 0 || phase > Phases)
        return 0.0f;
    return kOscillatorKernel.taps[tap * Phases + phase];
}
