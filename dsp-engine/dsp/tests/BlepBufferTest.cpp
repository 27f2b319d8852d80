// The voice oscillators' band-limited steps: the kernel's taps, and what a
// saw built from them leaves below the Nyquist frequency.
#include "K7Dsp/BlepBuffer.h"
#include "K7Dsp/FourierTransform.h"
#include "K7DspTest/SpectrumMeter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace blepbuffertest {

TEST(BlepBufferOscillatorKernel, HasTheTabulatedTapsAtPhaseZeroAndSumsPerPhase)
{
    const float phaseZero[BlepBuffer::Taps] = {0.0f,      -0.00655f, -0.01542f, 0.02656f,
                                               -0.04330f, 0.06200f,  -0.07967f, 0.09515f,
                                               0.90813f,  0.08057f,  -0.07380f, 0.05938f,
                                               -0.04232f, 0.02642f,  -0.01575f, -0.00629f};
    for (int k = 0; k < BlepBuffer::Taps; ++k)
        EXPECT_NEAR(BlepBuffer::oscillatorTap(k, 0), phaseZero[k], 1e-4f) << k;
    // The two entries beside the centre are the peak, and the kernel is
    // symmetric about the centre: tap k at phase p mirrors 15 - k at 63 - p.
    EXPECT_NEAR(BlepBuffer::oscillatorTap(7, 63), 0.90813f, 1e-4f);
    float largest = 0.0f;
    for (int p = 0; p <= BlepBuffer::Phases; ++p) {
        double sum = 0.0;
        for (int k = 0; k < BlepBuffer::Taps; ++k) {
            const float v = BlepBuffer::oscillatorTap(k, p);
            sum += v;
            largest = std::max(largest, v);
            if (p < BlepBuffer::Phases) {
                EXPECT_NEAR(v, BlepBuffer::oscillatorTap(15 - k, 63 - p), 1e-6f) << k << " " << p;
            }
        }
        EXPECT_NEAR(sum, BlepBuffer::OscillatorKernelSum, 1e-5) << "phase " << p;
    }
    EXPECT_NEAR(largest, 0.90813f, 1e-4f);
    // Phase 64 continues into the next tap; after the last tap comes 0.
    for (int k = 0; k + 1 < BlepBuffer::Taps; ++k)
        EXPECT_EQ(BlepBuffer::oscillatorTap(k, 64), BlepBuffer::oscillatorTap(k + 1, 0));
    EXPECT_EQ(BlepBuffer::oscillatorTap(15, 64), 0.0f);
    EXPECT_EQ(BlepBuffer::oscillatorTap(0, 0), 0.0f);
}

TEST(BlepBufferOscillatorKernel, AStepWithNoFractionPutsThePhaseZeroTapsIntoTheRingOnce)
{
    BlepBuffer ring;
    ring.next();
    ring.next(); // not at slot 0 when the step comes
    ring.addStepAgo(0.0f, 2.0f);
    for (int k = 0; k < BlepBuffer::Taps; ++k)
        EXPECT_FLOAT_EQ(ring.next(), 2.0f * BlepBuffer::oscillatorTap(k, 0)) << k;
    for (int k = 0; k < BlepBuffer::Taps; ++k)
        EXPECT_EQ(ring.next(), 0.0f);
    ring.addStepAgo(0.5f, 1.0f);
    ring.reset();
    EXPECT_EQ(ring.index, 0);
    for (int k = 0; k < BlepBuffer::Taps; ++k)
        EXPECT_EQ(ring.next(), 0.0f);
}

TEST(BlepBufferOscillatorKernel, ASawBuiltFromItsStepsAliasesFarLessThanANaiveOne)
{
    const double rate = 44100.0;
    const double f0 = 5000.0;
    const double increment = f0 / rate;
    const int n = 1 << 15;
    const int settle = 16384; // the leak takes out the integrator's start-up offset
    std::vector<float> naive(static_cast<std::size_t>(n));
    std::vector<float> stepped(static_cast<std::size_t>(n));
    BlepBuffer ring;
    double phase = 0.0;
    double y = 0.0;
    for (int i = -settle; i < n; ++i) {
        phase += increment;
        if (phase >= 1.0) {
            phase -= 1.0;
            // The wrap happened phase / increment of a frame ago; its step
            // is -2 (the saw runs from -1 to 1).
            ring.addStepAgo(float(phase / increment), -2.0f / BlepBuffer::OscillatorKernelSum);
        }
        // The rise of 2 per cycle, integrated with the steps; the leak keeps
        // the integrator centred.
        y = 0.9995 * y + 2.0 * increment + ring.next();
        if (i >= 0) {
            naive[std::size_t(i)] = float(2.0 * phase - 1.0);
            stepped[std::size_t(i)] = float(y);
        }
    }
    const double naiveAliases = k7dsptest::energyBetweenHarmonics(naive, f0, rate);
    const double steppedAliases = k7dsptest::energyBetweenHarmonics(stepped, f0, rate);
    EXPECT_LT(10.0 * std::log10(steppedAliases / naiveAliases), -30.0);
}

} // namespace blepbuffertest
