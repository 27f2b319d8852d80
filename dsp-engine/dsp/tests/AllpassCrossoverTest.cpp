// The crossover: bands that add up in power, 3 dB at the crossover, the
// frequency limits and the rejection away from the crossover.
#include "K7Dsp/AllpassCrossover.h"
#include "K7Dsp/AllpassCrossoverPair.h"
#include "K7Dsp/AllpassCrossoverQuad.h"
#include "K7DspTest/SineMeter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace allpasscrossovertest {

using k7dsptest::decibels;
using k7dsptest::sineAmplitude;

struct BandGains
{
    double low;
    double high;
};

// Renders a unit sine through a crossover tuned to `crossover` (normalised
// to Nyquist) and measures both bands after the start-up.
BandGains measure(float crossover, double cyclesPerSample)
{
    AllpassCrossover x;
    x.setFrequency(crossover);
    const int settle = 20000;
    const int n = 8192;
    const std::vector<float> in = k7dsptest::sine(settle + n, cyclesPerSample);
    std::vector<float> low(std::size_t(settle + n)), high(low.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const AllpassCrossover::Bands b = x.step(double(in[i]));
        low[i] = float(b.low);
        high[i] = float(b.high);
    }
    return {sineAmplitude(low.data() + settle, n, cyclesPerSample),
            sineAmplitude(high.data() + settle, n, cyclesPerSample)};
}

TEST(AllpassCrossover, BandsAddUpInPowerAtEveryFrequency)
{
    const float crossovers[] = {0.01f, 0.1f, 0.5f, 0.9f};
    const double frequencies[] = {0.0005, 0.003, 0.02, 0.1, 0.24, 0.45};
    for (float f : crossovers) {
        for (double p : frequencies) {
            const BandGains g = measure(f, p);
            EXPECT_NEAR(g.low * g.low + g.high * g.high, 1.0, 2e-3) << f << " at " << p;
        }
    }
}

TEST(AllpassCrossover, BothBandsAreThreeDecibelsDownAtTheCrossover)
{
    // f = 0.5 is half the Nyquist frequency: a quarter of the rate.
    const float crossovers[] = {0.05f, 0.25f, 0.5f};
    for (float f : crossovers) {
        const BandGains g = measure(f, 0.5 * double(f));
        EXPECT_NEAR(decibels(g.low), -3.01, 0.05) << f;
        EXPECT_NEAR(decibels(g.high), -3.01, 0.05) << f;
    }
}

TEST(AllpassCrossover, RejectsTheOtherBandAwayFromTheCrossover)
{
    // Three octaves from a 1 kHz crossover at 48 kHz.
    const float f = 1000.0f / 24000.0f;
    const BandGains below = measure(f, 125.0 / 48000.0);
    const BandGains above = measure(f, 8000.0 / 48000.0);
    EXPECT_LT(decibels(below.high), -45.0);
    EXPECT_LT(decibels(above.low), -45.0);
    EXPECT_GT(decibels(below.low), -0.01);
    EXPECT_GT(decibels(above.high), -0.01);
}

TEST(AllpassCrossover, FrequenciesOutsideTheRangeTakeTheNearestLimit)
{
    struct Case
    {
        float given;
        float limit;
    };
    const Case cases[] = {{0.0f, 0.0004f}, {-3.0f, 0.0004f}, {std::nanf(""), 0.0004f},
                          {1.0f, 0.999f}, {7.0f, 0.999f}};
    for (const Case& c : cases) {
        AllpassCrossover given;
        AllpassCrossover limit;
        given.setFrequency(c.given);
        limit.setFrequency(c.limit);
        EXPECT_EQ(given.c, limit.c) << c.given;
        EXPECT_EQ(given.a1, limit.a1);
        EXPECT_EQ(given.a2, limit.a2);
        EXPECT_EQ(given.b1, limit.b1);
        EXPECT_EQ(given.b2, limit.b2);
    }
}

TEST(AllpassCrossover, ResetClearsTheStateAndReturnsToHalfNyquist)
{
    AllpassCrossover x;
    AllpassCrossover fresh;
    x.setFrequency(0.1f);
    for (int i = 0; i < 100; ++i)
        x.step(i % 7 - 3.0);
    x.reset();
    EXPECT_EQ(x.c, fresh.c);
    EXPECT_EQ(x.a1, fresh.a1);
    EXPECT_EQ(x.b2, fresh.b2);
    EXPECT_EQ(x.x1 + x.x2 + x.h1 + x.h2 + x.g1 + x.g2 + x.f1, 0.0);
    EXPECT_EQ(x.bias, double(-1e-10f));
    // The same output as a fresh one from here on.
    for (int i = 0; i < 50; ++i) {
        const double s = std::sin(0.3 * i);
        EXPECT_EQ(x.step(s).low, fresh.step(s).low);
    }
}

TEST(AllpassCrossoverPair, RunsTwoChannelsExactlyAsTwoSingleCrossovers)
{
    AllpassCrossover left, right, tuning;
    for (AllpassCrossover* x : {&left, &right, &tuning})
        x->setFrequency(0.3f);
    AllpassCrossoverPair pair;
    pair.clear();
    const std::vector<float> a = k7dsptest::sine(4000, 0.01);
    const std::vector<float> b = k7dsptest::sine(4000, 0.23, 0.5);
    for (std::size_t i = 0; i < a.size(); ++i) {
        const AllpassCrossover::Bands l = left.step(a[i]);
        const AllpassCrossover::Bands r = right.step(b[i]);
        const AllpassCrossoverPair::Bands both = pair.step(tuning, K7DoublePair{a[i], b[i]});
        ASSERT_EQ(both.low[0], l.low) << i;
        ASSERT_EQ(both.high[0], l.high) << i;
        ASSERT_EQ(both.low[1], r.low) << i;
        ASSERT_EQ(both.high[1], r.high) << i;
    }
    // Handing the state over and back changes nothing.
    AllpassCrossover first = tuning, second = tuning;
    pair.storeTo(first, second);
    const AllpassCrossoverPair again = AllpassCrossoverPair::of(first, second);
    EXPECT_EQ(first.step(0.25).low, left.step(0.25).low);
    EXPECT_EQ(second.step(0.25).low, right.step(0.25).low);
    EXPECT_EQ(again.g1[1], pair.g1[1]);
}

// Four channels (a sine, fast noise-like steps, a square and silence)
// through the quad and through four single crossovers; the quad's lanes
// start from the single crossovers' state handed over in pairs.
struct QuadRun
{
    std::vector<double> quadLow[4];
    std::vector<double> singleLow[4];
};

// Inlined, so that the AVX2 build below runs its own copy.
[[gnu::always_inline]] inline void runQuad(QuadRun& out)
{
    AllpassCrossover single[4], tuning;
    for (AllpassCrossover* x : {&single[0], &single[1], &single[2], &single[3], &tuning})
        x->setFrequency(0.07f);
    // Some history first, so the hand-over carries state.
    for (int i = 0; i < 100; ++i)
        for (int c = 0; c < 4; ++c)
            single[c].step(0.01 * (i % (c + 3)));
    AllpassCrossoverQuad quad = AllpassCrossoverQuad::of(AllpassCrossoverPair::of(single[0], single[1]),
                                                         AllpassCrossoverPair::of(single[2], single[3]));
    const std::vector<float> sine = k7dsptest::sine(3000, 0.01);
    for (int i = 0; i < 3000; ++i) {
        const double in[4] = {sine[std::size_t(i)], double((i * 7919) % 61) / 61.0 - 0.5, (i / 50) % 2 ? 0.8 : -0.8,
                              0.0};
        K7DoubleQuad low;
        quad.stepLow(tuning, K7DoubleQuad{in[0], in[1], in[2], in[3]}, low);
        for (int c = 0; c < 4; ++c) {
            out.quadLow[c].push_back(low[c]);
            out.singleLow[c].push_back(single[c].step(in[c]).low);
        }
    }
    // Handing the state back and stepping on matches the single crossovers.
    AllpassCrossoverPair lanes01, lanes23;
    quad.storeTo(lanes01, lanes23);
    AllpassCrossover back[4] = {tuning, tuning, tuning, tuning};
    lanes01.storeTo(back[0], back[1]);
    lanes23.storeTo(back[2], back[3]);
    for (int c = 0; c < 4; ++c) {
        out.quadLow[c].push_back(back[c].step(0.25).low);
        out.singleLow[c].push_back(single[c].step(0.25).low);
    }
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] void runQuadWide(QuadRun& out)
{
    runQuad(out);
}
#endif

void expectSameLows(const QuadRun& r)
{
    for (int c = 0; c < 4; ++c) {
        ASSERT_EQ(r.quadLow[c].size(), r.singleLow[c].size());
        for (std::size_t i = 0; i < r.quadLow[c].size(); ++i)
            ASSERT_EQ(r.quadLow[c][i], r.singleLow[c][i]) << "lane " << c << ", step " << i;
    }
}

TEST(AllpassCrossoverQuad, RunsFourChannelsExactlyAsFourSingleCrossovers)
{
    QuadRun plain;
    runQuad(plain);
    expectSameLows(plain);
}

#if defined(__x86_64__)
TEST(AllpassCrossoverQuad, RunsFourChannelsExactlyAsFourSingleCrossoversBuiltForAvx2)
{
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2"))
        GTEST_SKIP() << "no AVX2 here";
    QuadRun wide;
    runQuadWide(wide);
    expectSameLows(wide);
}
#endif

} // namespace allpasscrossovertest
