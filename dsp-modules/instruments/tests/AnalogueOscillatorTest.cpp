// The analogue polysynth's oscillators, as signals: band-limited against
// naive waveforms of the same shape, the shape table's ends, and hard sync
// restarting oscillator 2 at every wrap of oscillator 1.
#include "InstrumentSignals.h"
#include "analogue/AnalogueOscillators.h"

#include "K7DspTest/SpectrumMeter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace analogueoscillatortest {

constexpr double kRate = 44100.0;

// Renders n samples (after `settle`, which lets the leaky integrators find
// their centre) of one oscillator type at increment d.
template <class Tick>
std::vector<float> render(int n, int settle, Tick&& tick)
{
    std::vector<float> out;
    out.reserve(std::size_t(n));
    for (int i = -settle; i < n; ++i) {
        const float y = tick();
        if (i >= 0)
            out.push_back(y);
    }
    return out;
}

std::vector<float> naive(const AnalogueShape& shape, double d, int n)
{
    std::vector<float> out;
    double phase = 0.0;
    for (int i = 0; i < n; ++i) {
        out.push_back(shape.value(float(phase)));
        phase += d;
        phase -= std::floor(phase);
    }
    return out;
}

// The share of energy between the harmonics below 18 kHz, against a naive
// wave's share. Above it lie the harmonics folded from just past the Nyquist
// frequency, where the impulse's band edge is (16 dB down at Nyquist).
double aliasDecibels(const std::vector<float>& played, const AnalogueShape& shape, double f0)
{
    double playedTotal = 0.0;
    double naiveTotal = 0.0;
    const std::vector<float> reference = naive(shape, f0 / kRate, int(played.size()));
    const double a = k7dsptest::energyBetweenHarmonics(played, f0, kRate, &playedTotal, 18000.0);
    const double b = k7dsptest::energyBetweenHarmonics(reference, f0, kRate, &naiveTotal, 18000.0);
    return 10.0 * std::log10((a / playedTotal) / (b / naiveTotal));
}

TEST(AnalogueOscillators, EachShapeAliasesThirtyDecibelsLessThanItsNaiveWave)
{
    struct Case
    {
        const char* what;
        float shape;
        double hz;
        bool second;
        bool quad;
    };
    // 2646 Hz is 0.06 cycles a sample: at shape 1.9 the pulse's fall (at
    // 0.95) and the wrap often land in the same sample, each at its own
    // fraction.
    const Case cases[] = {
        {"saw", 0.0f, 1760.0, false, false},
        {"square", 1.0f, 1760.0, false, false},
        {"half saw, half square", 0.5f, 1760.0, false, false},
        {"narrow pulse, fall and wrap in one sample", 1.9f, 2646.0, false, false},
        {"oscillator 2 saw", 0.0f, 1760.0, true, false},
        {"oscillator 2 square", 1.0f, 1760.0, true, false},
        {"quad copies at one rate", 0.0f, 1760.0, false, true},
    };
    const int n = 1 << 15;
    for (const Case& c : cases) {
        const float d = float(c.hz / kRate);
        std::vector<float> played;
        AnalogueShape shape;
        shape.set(c.shape);
        if (c.quad) {
            AnalogueQuadOscillator osc;
            osc.reset();
            osc.shape(c.shape);
            const float increments[4] = {d, d, d, d};
            float wraps[4];
            played = render(n, 8192, [&] { return osc.tick(increments, wraps); });
        } else if (c.second) {
            AnalogueSyncOscillator osc;
            osc.reset();
            osc.shape(c.shape);
            played = render(n, 8192, [&] { return osc.tick(d, 0.0f, -1.0f); });
        } else {
            AnalogueOscillator osc;
            osc.reset();
            osc.shape(c.shape);
            float wrap = 0.0f;
            played = render(n, 8192, [&] { return osc.tick(d, wrap); });
        }
        EXPECT_LT(aliasDecibels(played, shape, c.hz), -30.0) << c.what;
    }
}

TEST(AnalogueOscillators, ShapeTable)
{
    struct Case
    {
        float s;
        float slope;
        float saw;
        float width;
    };
    const Case cases[] = {
        {-1.0f, 1.0f, 1.0f, 0.5f}, {-0.25f, 0.25f, 1.0f, 0.5f}, {0.0f, 0.0f, 1.0f, 0.5f},
        {0.75f, 0.0f, 0.25f, 0.5f}, {1.0f, 0.0f, 0.0f, 0.5f},   {1.99f, 0.0f, 0.0f, 0.995f},
    };
    for (const Case& c : cases) {
        AnalogueShape shape;
        shape.set(c.s);
        EXPECT_FLOAT_EQ(shape.slope, c.slope) << c.s;
        EXPECT_FLOAT_EQ(shape.saw, c.saw) << c.s;
        EXPECT_FLOAT_EQ(shape.width, c.width) << c.s;
    }
}

TEST(AnalogueOscillators, ASquareSwingsByOneAndATriangleHasNoSteps)
{
    const float d = 100.0f / float(kRate);
    AnalogueOscillator square;
    square.reset();
    square.shape(1.0f);
    float wrap = 0.0f;
    const std::vector<float> s = render(4410, 44100, [&] { return square.tick(d, wrap); });
    // Two levels 1 apart: the quartiles lie on them, whatever the edges'
    // ringing.
    std::vector<float> sorted = s;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_NEAR(sorted[sorted.size() * 3 / 4] - sorted[sorted.size() / 4], 1.0f, 0.03f);

    AnalogueOscillator triangle;
    triangle.reset();
    triangle.shape(-1.0f);
    const std::vector<float> t = render(4410, 44100, [&] { return triangle.tick(d, wrap); });
    const auto [tl, th] = std::minmax_element(t.begin(), t.end());
    EXPECT_GT(*th - *tl, 0.5f);
    // No step: its steepest move is within twice the mean slope, (range x 2)
    // / 441 samples a period (the leaky integrators bend the lines).
    float steepest = 0.0f;
    for (std::size_t i = 1; i < t.size(); ++i)
        steepest = std::max(steepest, std::fabs(t[i] - t[i - 1]));
    EXPECT_LT(steepest, 2.0f * 2.0f * (*th - *tl) / 441.0f);
}

TEST(AnalogueOscillators, OscillatorTwoAtShapeMinusOneIsNoiseHeldAtItsRate)
{
    AnalogueSyncOscillator osc;
    osc.reset();
    osc.shape(-1.0f);
    osc.setNoiseRate(0.25f);
    // Inputs 0, 1, 2, ...: a new value every fourth sample, read linearly
    // in between.
    std::vector<float> out;
    for (int i = 0; i < 16; ++i)
        out.push_back(osc.tick(0.01f, float(i), -1.0f));
    // Phase 1 at reset: the first sample takes input 0, the fourth input 3.
    EXPECT_FLOAT_EQ(out[0], 0.0f);
    EXPECT_FLOAT_EQ(out[4], 3.0f * 0.25f);
    EXPECT_FLOAT_EQ(out[6], 3.0f * 0.75f);
    EXPECT_FLOAT_EQ(out[9], 3.0f + (7.0f - 3.0f) * 0.5f);
}

// Oscillator 2 slower than oscillator 1, synced: every wrap of oscillator 1
// puts it back to d2 x (the rest of the sample), so it repeats at
// oscillator 1's rate whatever its own.
TEST(AnalogueOscillators, SyncRestartsOscillatorTwoAtEveryWrapOfOscillatorOne)
{
    const float d1 = 330.0f / float(kRate);
    const float d2 = 0.6f * d1;
    AnalogueOscillator master;
    master.reset();
    AnalogueSyncOscillator slave;
    slave.reset();
    slave.shape(0.0f);
    slave.setNoiseRate(0.0f);
    std::vector<float> out;
    int restarts = 0;
    for (int i = 0; i < 1 << 14; ++i) {
        float wrap = -1.0f;
        master.tick(d1, wrap);
        out.push_back(slave.tick(d2, 0.0f, wrap));
        if (wrap > -1.0f) {
            ++restarts;
            ASSERT_NEAR(slave.phase(0), d2 * (1.0f - wrap), 1e-6f) << i;
        }
    }
    EXPECT_NEAR(restarts, (1 << 14) * d1, 1.0);
    const std::vector<float> tail(out.begin() + 4096, out.end());
    EXPECT_NEAR(instrumenttest::fundamentalHz(tail, kRate, 330.0), 330.0, 0.5);
    // Its own rate is not in the sound.
    EXPECT_LT(k7dsptest::sineAmplitude(tail.data(), int(tail.size()), 198.0 / kRate),
              0.05 * k7dsptest::sineAmplitude(tail.data(), int(tail.size()), 330.0 / kRate));
}

TEST(AnalogueOscillators, OscillatorTwoStartsAtItsPhaseWithTheWavesValue)
{
    AnalogueSyncOscillator single;
    single.reset();
    single.shape(0.0f);
    single.start(0.25f);
    EXPECT_EQ(single.phase(0), 0.25f);
    // A saw at 0.25 of its cycle: the output goes on from 0.25 without a
    // jump.
    const float first = single.tick(0.001f, 0.0f, -1.0f);
    EXPECT_NEAR(first, 0.25f, 0.01f);

    AnalogueQuadSyncOscillator quad;
    quad.reset();
    quad.shape(0.0f);
    quad.start();
    for (int k = 0; k < 4; ++k) {
        EXPECT_GE(quad.phase(k), 0.1f);
        EXPECT_LE(quad.phase(k), 0.9f);
    }
}

} // namespace analogueoscillatortest
