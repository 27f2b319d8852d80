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
