#include "K7Dsp/AllpassCrossover.h"

#include <cmath>

namespace {

// The prototype allpass constants of the two branches.
constexpr double kBranch1 = 0.1489;
constexpr double kBranch2 = 0.6017;

// The frequency limits and pi/2 are single-precision constants of the
// design; widening them keeps their float values.
constexpr float kLowestFrequency = 0.0004f;
constexpr float kHighestFrequency = 0.999f;
constexpr float kHalfPi = 1.5707964f;

} // namespace

void AllpassCrossover::reset()
{
    x1 = x2 = 0.0;
    h1 = h2 = 0.0;
    g1 = g2 = 0.0;
    f1 = 0.0;
    setFrequency(0.5f);
    bias = double(-1e-10f);
}

void AllpassCrossover::setFrequency(float f)
{
    // Written so that a NaN ends at the lower limit.
    if (!(f >= kLowestFrequency))
        f = kLowestFrequency;
    else if (f > kHighestFrequency)
        f = kHighestFrequency;

    const double w = double(f) * double(kHalfPi);
    const double cw = std::cos(w);
    const double sw = std::sin(w);
    c = (cw - sw) / (cw + sw);
    const double cc = c * c;

    const double d = 1.0 / (kBranch1 * cc + 1.0);
    a1 = d * 2.0 * c * (1.0 + kBranch1);
    a2 = -d * (cc + kBranch1);

    const double e = 1.0 / (kBranch2 * cc + 1.0);
    b1 = e * 2.0 * c * (1.0 + kBranch2);
    b2 = -e * (cc + kBranch2);
}
