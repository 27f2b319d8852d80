// The groove table, the lattice filter with linear prediction, the half-band
// decimator, the clip stage, band-limited steps and the semitone constant.
#include "K7Dsp/AllpassCrossover.h"
#include "K7Dsp/BlepBuffer.h"
#include "K7Dsp/ClipStage.h"
#include "K7Dsp/FilterState.h"
#include "K7Dsp/GrooveOffset.h"
#include "K7Dsp/LatticeFilter.h"
#include "K7Dsp/k7Semitone.h"
#include "K7DspTest/SineMeter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

namespace k7dspblockstest {

using k7dsptest::decibels;
using k7dsptest::sineAmplitude;

float crossoverCoefficient(float f)
{
    AllpassCrossover x;
    x.setFrequency(f);
    return float(x.a1);
}

// The worked examples of the blocks, one row each.
TEST(K7DspBlocks, WorkedExamples)
{
    struct Row
    {
        const char* what;
        std::function<double()> actual;
        double expected;
    };
    const float ramp[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const Row rows[] = {
        {"crossover at 0 is the crossover at 0.0004",
         [] { return crossoverCoefficient(0.0f) - crossoverCoefficient(0.0004f); }, 0.0},
        {"crossover at 1 is the crossover at 0.999",
         [] { return crossoverCoefficient(1.0f) - crossoverCoefficient(0.999f); }, 0.0},
        {"groove over 4 beats has 16 steps",
         [] { GrooveOffset g; g.setLength(4.0); return g.length(); }, 16},
        {"groove over 0.75 beats has 3 steps",
         [] { GrooveOffset g; g.setLength(0.75); return g.length(); }, 3},
        {"a new groove has 16 steps", [] { return GrooveOffset().length(); }, 16},
        {"offset at beat 2.5 of a 16-step groove is step 10",
         [&] { GrooveOffset g; g.setPattern(ramp); return g.offsetAt(2.5); }, 10.0},
        {"offset between steps is interpolated",
         [&] { GrooveOffset g; g.setPattern(ramp); return g.offsetAt(2.5 + 0.125); }, 10.5},
        {"a full groove's last step runs back to the first",
         [&] { GrooveOffset g; g.setPattern(ramp); return g.offsetAt(3.75 + 0.125); }, 7.5},
        {"a 3-step groove's last step runs on towards step 3",
         [&] { GrooveOffset g; g.setPattern(ramp); g.setLength(0.75); return g.offsetAt(0.5 + 0.125); },
         2.5},
        {"a 3-step groove repeats after three sixteenths",
         [&] { GrooveOffset g; g.setPattern(ramp); g.setLength(0.75); return g.offsetAt(0.75 + 0.25); },
         1.0},
        {"a bar shorter than a sixteenth still makes one step",
         [] { GrooveOffset g; g.setLength(0.1); return g.length(); }, 1},
        {"a null pattern leaves the table",
         [&] { GrooveOffset g; g.setPattern(ramp); g.setPattern(nullptr); return g.offsetAt(1.0); }, 4.0},
        {"analysis of an all-zero block gives no gain",
         [] { std::vector<float> zero(256, 0.0f); float k[8]; return analyseLpc(k, 8, zero.data(), 256); },
         0.0},
        {"analysis beyond the working arrays is refused",
         [] { std::vector<float> x(256, 0.5f); float k[200]; return analyseLpc(k, 128, x.data(), 256); },
         0.0},
        {"a lattice of order 0 multiplies by the gain",
         [] {
             const float gain = 0.25f;
             LatticeFilter f;
             f.configure(nullptr, 0, &gain, 1);
             float s[3] = {4.0f, -8.0f, 2.0f};
             f.process(s, 3, 1);
             return s[0] + 10 * s[1] + 100 * s[2];
         },
         1.0 - 20.0 + 50.0},
        {"semitoneLog is ln 2 / 12 in single precision",
         [] { return double(semitoneLog) - double(std::log(2.0f) / 12.0f); }, 0.0},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.actual(), row.expected) << row.what;
}

// A second-order all-pole process with poles at radius 0.85, driven by
// seeded noise of standard deviation 0.1.
struct ArProcess
{
    std::vector<float> excitation;
    std::vector<float> signal;
};

ArProcess arProcess(int n)
{
    const double a1 = 2 * 0.85 * std::cos(0.6);
    const double a2 = -0.85 * 0.85;
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 0.1);
    ArProcess p;
    double y1 = 0.0;
    double y2 = 0.0;
    for (int i = 0; i < n; ++i) {
        const double e = noise(rng);
        const double y = e + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        p.excitation.push_back(float(e));
        p.signal.push_back(float(y));
    }
    return p;
}

TEST(K7DspBlocks, PredictionAnalysisAndLatticeSynthesisRecoverTheProcess)
{
    const int n = 16384;
    const ArProcess p = arProcess(n);
    float k[2];
    const float gain = analyseLpc(k, 2, p.signal.data(), n);
    // The residual energy is the excitation's: sqrt(n) times its deviation.
    EXPECT_NEAR(gain / std::sqrt(float(n)), 0.1, 0.003);

    // The lattice driven by the excitation rebuilds the signal.
    const float unity = 1.0f;
    LatticeFilter f;
    f.configure(k, 2, &unity, 1);
    std::vector<float> rebuilt = p.excitation;
    f.process(rebuilt.data(), n, 1);
    double error = 0.0;
    double energy = 0.0;
    for (int i = 0; i < n; ++i) {
        error += (rebuilt[i] - p.signal[i]) * double(rebuilt[i] - p.signal[i]);
        energy += p.signal[i] * double(p.signal[i]);
    }
    EXPECT_LT(decibels(std::sqrt(error / energy)), -25.0);
}

TEST(K7DspBlocks, LatticeStateSetsKeepInterleavedSignalsApart)
{
    const ArProcess a = arProcess(512);
    float k[4] = {-0.5f, 0.3f, -0.2f, 0.1f};
    const float gain = 0.5f;

    LatticeFilter left;
    LatticeFilter right;
    left.configure(k, 4, &gain, 1);
    right.configure(k, 4, &gain, 1);
    LatticeFilter both;
    both.configure(k, 4, &gain, 2);

    // Stereo frames: left = the excitation, right = the signal. Each sample
    // moves to the next set, so each set sees one of the two streams.
    std::vector<float> frames;
    for (int i = 0; i < 512; ++i) {
        frames.push_back(a.excitation[i]);
        frames.push_back(a.signal[i]);
    }
    both.process(frames.data(), 1024, 1);
    for (int i = 0; i < 512; ++i) {
        ASSERT_EQ(frames[2 * i], left.processSample(a.excitation[i])) << i;
        ASSERT_EQ(frames[2 * i + 1], right.processSample(a.signal[i])) << i;
    }
}

TEST(K7DspBlocks, LatticePairsMatchTwoFiltersRunSampleBySample)
{
    const ArProcess a = arProcess(512);
    float k[4] = {-0.5f, 0.3f, -0.2f, 0.1f};
    const float gain = 0.5f;
    for (int sets : {1, 3}) {
        LatticeFilter left;
        LatticeFilter right;
        left.configure(k, 4, &gain, sets);
        right.configure(k, 4, &gain, sets);
        LatticeFilter both;
        both.configure(k, 4, &gain, 2 * sets);
        for (int i = 0; i < 512; ++i) {
            float l = a.excitation[i];
            float r = a.signal[i];
            both.processPair(l, r);
            ASSERT_EQ(l, left.processSample(a.excitation[i])) << sets << " sets, sample " << i;
            ASSERT_EQ(r, right.processSample(a.signal[i])) << sets << " sets, sample " << i;
        }
    }
}

TEST(K7DspBlocks, LatticeRunsOfPairsMatchPairsOneByOne)
{
    // Runs of every length, odd ones too, so a run can end and the next
    // start at any state set.
    const ArProcess a = arProcess(512);
    float k[4] = {-0.5f, 0.3f, -0.2f, 0.1f};
    const float gain = 0.5f;
    for (int sets : {1, 2, 3, 4}) {
        LatticeFilter single;
        single.configure(k, 4, &gain, 2 * sets);
        LatticeFilter runs;
        runs.configure(k, 4, &gain, 2 * sets);
        std::vector<float> l(a.excitation.begin(), a.excitation.begin() + 512);
        std::vector<float> r(a.signal.begin(), a.signal.begin() + 512);
        for (int i = 0, run = 1; i < 512; i += run, run = run % 7 + 1) {
            const int n = std::min(run, 512 - i);
            runs.processPairs(l.data() + i, r.data() + i, n);
        }
        for (int i = 0; i < 512; ++i) {
            float x = a.excitation[std::size_t(i)];
            float y = a.signal[std::size_t(i)];
            single.processPair(x, y);
            ASSERT_EQ(l[std::size_t(i)], x) << sets << " sets, sample " << i;
            ASSERT_EQ(r[std::size_t(i)], y) << sets << " sets, sample " << i;
        }
        EXPECT_EQ(runs.currentSet(), single.currentSet()) << sets << " sets";
    }
}

TEST(K7DspBlocks, LatticeKeepsItsStateUnlessTheShapeChanges)
{
    float k[2] = {-0.9f, 0.0f};
    const float gain = 1.0f;
    LatticeFilter f;
    f.configure(k, 2, &gain, 1);
    f.processSample(1.0f);
    const float* buffer = f.state();
    f.configure(k, 2, &gain, 1);
    EXPECT_EQ(f.state(), buffer);
    EXPECT_EQ(f.state()[0], 1.0f);
    f.clear();
    EXPECT_EQ(f.state()[0], 0.0f);
    f.configure(k, 2, &gain, 3);
    EXPECT_EQ(f.stateSets(), 3);
    EXPECT_EQ(f.processSample(1.0f), 1.0f);
    EXPECT_EQ(f.processSample(1.0f), 1.0f) << "the second set starts from rest";
}

TEST(K7DspBlocks, HalfBandDecimatorPassesTheLowBandAndRejectsTheHigh)
{
    struct Case
    {
        double cyclesPerInputSample;
        double minDb;
        double maxDb;
    };
    // Gain 2 (+6 dB) below a quarter of the doubled rate; what would fold
    // back from above it is held down.
    const Case cases[] = {
        {0.0, 6.0, 6.03},
        {0.05, 5.9, 6.03},
        {0.15, 4.0, 6.1},
        {0.35, -100.0, -25.0},
        {0.45, -100.0, -40.0},
    };
    for (const Case& c : cases) {
        FilterState f;
        const int n = 8192;
        const int settle = 512;
        std::vector<float> in = k7dsptest::sine(2 * (settle + n), c.cyclesPerInputSample, 1.0, 0.3);
        std::vector<float> out;
        for (int i = 0; i < settle + n; ++i)
            out.push_back(f.decimate(in[2 * i], in[2 * i + 1]));
        // A component at p cycles per input sample lands at 2p, folded.
        double folded = 2.0 * c.cyclesPerInputSample;
        if (folded > 0.5)
            folded = 1.0 - folded;
        const double level = c.cyclesPerInputSample == 0.0
                                 ? std::fabs(out.back()) / std::sin(0.3)
                                 : sineAmplitude(out.data() + settle, n, folded);
        EXPECT_GE(decibels(level), c.minDb) << c.cyclesPerInputSample;
        EXPECT_LE(decibels(level), c.maxDb) << c.cyclesPerInputSample;
    }
}

TEST(K7DspBlocks, ClipStageAveragesTheClippedCurveBetweenSamples)
{
    struct Step
    {
        float input;
        float expected;
    };
    // Threshold 0.25; each output is the mean of clip(t) for t on the line
    // from the previous input to this one.
    const Step steps[] = {
        {0.1f, 0.05f},                  // from 0: mean of 0 .. 0.1
        {0.2f, 0.15f},                  // both below
        {0.4f, 0.25f - 0.5f * 0.05f * 0.05f / 0.2f}, // crosses upwards
        {0.8f, 0.25f},                  // both above
        {0.2f, 0.25f + 0.5f * (0.2f - 0.25f) * (0.25f - 0.2f) / 0.6f}, // crosses down
        {-0.1f, 0.05f},                 // turns round: mean of 0.2 .. -0.1
        {-1.0f, -(0.25f - 0.5f * (0.25f - 0.1f) * (0.25f - 0.1f) / 0.9f)},
    };
    ClipStage clip;
    clip.reset(0.25f, 0.0f);
    for (const Step& s : steps)
        EXPECT_NEAR(clip.process(s.input), s.expected, 1e-6f) << s.input;

    ClipStage negative;
    negative.reset(0.375f, -0.5f);
    EXPECT_EQ(negative.polarity, -1.0f);
    EXPECT_EQ(negative.last, 0.5f);
    EXPECT_EQ(negative.threshold, 0.375f);
}

// The stage's table: a quiet sine comes out as the mean of each pair of
// neighbours, a constant above the threshold as the threshold, a sign change
// between two clipped samples as the crossing value with the new sign, and
// an input of exactly 0 keeps the polarity.
TEST(K7DspBlocks, ClipStageEdgeCases)
{
    SignedGain quiet;
    quiet.set(0.5f, 0.0f);
    float before = 0.0f;
    for (int i = 0; i < 64; ++i) {
        const float x = 0.4f * std::sin(0.3f * float(i));
        EXPECT_FLOAT_EQ(quiet.process(x), 0.5f * (before + x)) << i;
        before = x;
    }

    ClipStage loud;
    loud.set(0.4f, 0.0f);
    loud.process(0.9f);
    EXPECT_EQ(loud.process(0.9f), 0.4f);
    EXPECT_EQ(loud.process(0.9f), 0.4f);

    // From +0.9 to -0.8 at threshold 0.4: the old sample counts as -0.4 on
    // the new side, so the line runs from 0.4 below to 0.8 above it.
    const float t = 0.4f;
    const float previous = -t;
    const float y = 0.8f;
    EXPECT_FLOAT_EQ(loud.process(-0.8f), -(t - (t - previous) * (t - previous) / (2.0f * (y - previous))));
    EXPECT_EQ(loud.polarity, -1.0f);

    ClipStage zero;
    zero.set(0.4f, -0.1f);
    EXPECT_EQ(zero.polarity, -1.0f);
    EXPECT_EQ(zero.last, 0.1f);
    EXPECT_EQ(zero.process(0.0f), -0.05f);
    EXPECT_EQ(zero.polarity, -1.0f) << "0 is on neither side";
}

// With two state sets, an impulse then zeros: the odd calls give the
// filter's impulse response, the even calls the other set, which stays at
// rest. Order 0 keeps gain x input as its row's one value.
TEST(K7DspBlocks, LatticeRowsTakeTurns)
{
    float k[2] = {-0.6f, 0.25f};
    const float gain = 0.5f;
    LatticeFilter single;
    single.configure(k, 2, &gain, 1);
    LatticeFilter two;
    two.configure(k, 2, &gain, 2);
    for (int i = 0; i < 20; ++i) {
        const float x = i == 0 ? 1.0f : 0.0f;
        EXPECT_EQ(two.processSample(x), single.processSample(x)) << i;
        EXPECT_EQ(two.processSample(0.0f), 0.0f) << i;
    }
    EXPECT_NE(single.state()[0], 0.0f);

    const float g = 0.75f;
    LatticeFilter none;
    none.configure(nullptr, 0, &g, 1);
    EXPECT_EQ(none.processSample(2.0f), 1.5f);
    EXPECT_EQ(none.state()[0], 1.5f);
}

// The integrated ring gives the step's height exactly, and a later instant
// gives a later rise: the half-height crossing moves with the fraction.
TEST(K7DspBlocks, BlepStepsIntegrateToTheirHeightAtTheirInstant)
{
    float previousCrossing = -1.0f;
    for (float fraction : {0.0f, 0.25f, 0.5f, 0.75f, 1.0f}) {
        BlepBuffer ring;
        ring.take(); // the ring's index is not at 0 when a step comes
        ring.addStep(fraction, 2.0f);
        float level = 0.0f;
        float crossing = -1.0f;
        for (int k = 0; k < BlepBuffer::Taps; ++k) {
            const float before = level;
            level += ring.take();
            if (crossing < 0.0f && level >= 1.0f)
                crossing = float(k) - 1.0f + (1.0f - before) / (level - before);
        }
        EXPECT_NEAR(level, 2.0f, 1e-5f) << fraction;
        EXPECT_GT(crossing, previousCrossing) << fraction;
        // Half the ring after the instant (frame -1 + fraction), less the
        // half frame by which a running sum leads the impulse it sums.
        EXPECT_NEAR(crossing, 6.5f + fraction, 0.1f) << fraction;
        previousCrossing = crossing;
        for (int k = 0; k < BlepBuffer::Taps; ++k)
            EXPECT_EQ(ring.take(), 0.0f) << "the ring is left clear";
    }
}

} // namespace k7dspblockstest
