#pragma once
// A two-band split whose bands add up in power to the input at every
// frequency: the sum and the difference of two allpass branches. Branch 1 is
// one second-order allpass, branch 2 a second-order allpass followed by a
// first-order one; both see the input halved, so
//   low = (A1 + A2) s / 2, high = (A1 - A2) s / 2,
//   low^2 + high^2 = s^2 (|A1| = |A2| = 1),
// both bands 3 dB down at the crossover frequency, with about 45 to 60 dB of
// rejection away from it. Two splits in series make three bands.
//
// The branch coefficients come from two prototype constants (0.1489 and
// 0.6017) warped to the crossover frequency by the first-order coefficient c.
// State and coefficients are double precision: at low crossover frequencies
// the poles sit close to the unit circle, where single precision would
// detune them.
//
// Owned by one module; setFrequency and the per-sample step run on the thread
// that processes (the owner re-tunes at block start). Nothing allocates.

class AllpassCrossover
{
public:
    /// Output of one step.
    struct Bands
    {
        double low;
        double high;
    };

    /// In the reset state (crossover at half the Nyquist frequency).
    AllpassCrossover() { reset(); }

    /// Zeroes the state, tunes to 0.5 and sets the bias.
    void reset();

    /// Tunes the crossover to f = frequency / (sample rate / 2), limited to
    /// 0.0004 ... 0.999. The state is kept, so a running signal goes on.
    void setFrequency(float f);

    /// One input sample through both branches. The owner adds its +1e-8
    /// denormal guard to s before the call; the bias keeps the recursions
    /// off zero as well.
    ///
    /// Each recursion's last output enters last, as one product added to
    /// what is known before it (h = x2 - a1 x1 + a2 (h2 - x) + a1 h1): a
    /// sample waits on one multiply and add per branch, or one fused
    /// multiply-add where the build has them. Written as a1 (h1 - x1) the
    /// wait was a subtraction, a multiply and two adds, and fused, a
    /// subtraction and two multiply-adds, longer than the plain chain.
    Bands step(double s)
    {
        const double x = bias + 0.5 * s;
        const double h = (x2 - a1 * x1 + a2 * (h2 - x)) + a1 * h1;
        h2 = h1;
        h1 = h;
        const double g = (x2 - b1 * x1 + b2 * (g2 - x)) + b1 * g1;
        const double f = (g1 - c * g) + c * f1; // g1 before its update
        f1 = f;
        g2 = g1;
        g1 = g;
        x2 = x1;
        x1 = x;
        return {h + f, h - f};
    }

    // State: the input one and two samples back (shared by both branches),
    // branch 1 outputs, branch 2's second-order outputs and first-order output.
    double x1, x2;
    double h1, h2;
    double g1, g2;
    double f1;
    // Coefficients: first-order c, branch 1 a1 a2, branch 2 b1 b2.
    double c;
    double a1, a2;
    double b1, b2;
    /// Added to every branch input: -1e-10, kept as its single-precision value.
    double bias;
};
