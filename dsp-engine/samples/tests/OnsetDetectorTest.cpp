// The onset detector on made-up signals: what it reports, when, and the
// tempo it finds.
#include "AnalysisSignals.h"

#include "K7Dsp/OnsetDetector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace onsetdetectortest {

using namespace analysistest;

struct Report
{
    int position;
    float strength;
    int reportedAt; // the sample index of the call that reported it
};

std::vector<Report> run(OnsetDetector& d, const std::vector<float>& x)
{
    d.setup(kRate, 8, true);
    std::vector<Report> reports;
    int p = 0;
    float s = 0.0f;
    for (int i = 0; i < int(x.size()); ++i) {
        if (d.process(x[std::size_t(i)] + 1e-8f, &p, &s, false))
            reports.push_back({p, s, i});
    }
    if (d.process(0.0f, &p, &s, true))
        reports.push_back({p, s, int(x.size())});
    return reports;
}

const int kGap = int(0.05 * kRate);

TEST(OnsetDetector, SilenceHasNoOnsetsAndNoTempo)
{
    OnsetDetector d;
    const std::vector<float> silence(3 * int(kRate), 0.0f);
    EXPECT_TRUE(run(d, silence).empty());
    const OnsetDetector::Tempo t = d.estimateTempo();
    EXPECT_EQ(t.confidence, 0.0);
    EXPECT_EQ(t.barStart, 0.0);
    // The span (the samples fed, the flush included, less one) as the bar.
    EXPECT_NEAR(t.beatsPerSecond, 4.0 * kRate / silence.size(), 1e-9);
    EXPECT_EQ(t.numerator, 4);
    EXPECT_EQ(t.denominator, 4);
}

TEST(OnsetDetector, OneClickIsReportedOnceAndOnlyAfterTheGap)
{
    OnsetDetector d;
    const int at = 20000;
    const auto r = run(d, clicks(int(kRate), {at}));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_NEAR(r[0].position, at, 30);
    EXPECT_GE(r[0].reportedAt - r[0].position, kGap);
    EXPECT_GT(r[0].strength, 0.1f);
    ASSERT_EQ(d.onsets().size(), 1u);
    EXPECT_EQ(d.onsets()[0].position, r[0].position);
}

TEST(OnsetDetector, ClicksThirtyMillisecondsApartAreOneOnsetAtTheStrongerClick)
{
    // Strength is the rise over the 30 ms before: a faint click followed by
    // a loud one is one onset at the loud one; a loud one followed by
    // anything, or two alike, one at the first.
    const int first = 20000;
    const int second = first + int(0.03 * kRate);
    const struct
    {
        float firstHeight, secondHeight;
        int expected;
    } rows[] = {{0.02f, 0.9f, second}, {0.9f, 0.02f, first}, {0.9f, 0.9f, first}};
    for (const auto& row : rows) {
        std::vector<float> x = clicks(int(kRate), {first}, row.firstHeight);
        const std::vector<float> y = clicks(int(kRate), {second}, row.secondHeight);
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] += y[i];
        OnsetDetector d;
        const auto r = run(d, x);
        ASSERT_EQ(r.size(), 1u) << row.firstHeight;
        EXPECT_NEAR(r[0].position, row.expected, 30) << row.firstHeight;
    }
}

TEST(OnsetDetector, AnOnsetInTheFirstFifteenMillisecondsIsAtZeroAndWeaker)
{
    OnsetDetector early;
    const auto e = run(early, clicks(int(kRate), {int(0.005 * kRate)}));
    OnsetDetector later;
    const auto l = run(later, clicks(int(kRate), {int(0.5 * kRate)}));
    ASSERT_EQ(e.size(), 1u);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(e[0].position, 0);
    EXPECT_LT(e[0].strength, l[0].strength);
}

TEST(OnsetDetector, StrengthFollowsTheDetectionValueInDecades)
{
    const struct
    {
        double value;
        float strength;
    } rows[] = {{9.0, 0.009f}, {50.0, 0.05f}, {100.0, 0.1f}, {1000.0, 0.2f},
                {10000.0, 0.4f}, {100000.0, 0.8f}, {550000.0, 0.9f}, {2e6, 0.9999f}};
    for (const auto& row : rows)
        EXPECT_NEAR(OnsetDetector::strengthOf(row.value), row.strength, 1e-6f) << row.value;
}

TEST(OnsetDetector, ClicksAtOneHundredAndTwentyBeatsPerMinuteGiveThatTempo)
{
    const int frames = 8 * int(kRate);
    OnsetDetector d;
    const auto r = run(d, clicks(frames, grid(frames, int(kRate / 2))));
    EXPECT_EQ(r.size(), 16u);
    const OnsetDetector::Tempo t = d.estimateTempo();
    EXPECT_NEAR(t.beatsPerSecond * 60.0, 120.0, 1.0);
    EXPECT_GT(t.confidence, 0.51);
}

TEST(OnsetDetector, ALoopShorterThanTheShortestBarIsTakenWholeAsOneBar)
{
    // One second: bars under 1.333 s are not tried, so the span itself is
    // the bar, four beats: 240 bpm.
    const int frames = int(kRate);
    OnsetDetector d;
    run(d, clicks(frames, grid(frames, frames / 4)));
    EXPECT_NEAR(d.estimateTempo().beatsPerSecond, 4.0, 1e-3);
}

} // namespace onsetdetectortest
