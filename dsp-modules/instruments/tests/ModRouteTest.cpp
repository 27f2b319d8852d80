// The modulation routes of the synth voices: what one run of a route does to
// its destination, by kind, amount and modifier.
#include "common/K7ModRoute.h"

#include "K7Engine/K7ModMatrix.h"
#include "K7Engine/k7Envelope.h"

#include <gtest/gtest.h>

namespace modroutetest {

using M = K7ModMatrix;

// One run of a freshly built route from 0: the change it makes.
float added(float source, const float* modifier, float amount, float depth, int kind = 0)
{
    float destination = 0.0f;
    K7ModRoute route;
    route.setup(&source, modifier, amount, &destination, depth, kind);
    route.run();
    return destination;
}

// One run on a level of 1: the factor an amplitude route applies.
float factor(float source, const float* modifier, float amount, float depth, int kind)
{
    float level = 1.0f;
    K7ModRoute route;
    route.setup(&source, modifier, amount, &level, depth, kind);
    route.run();
    return level;
}

TEST(K7ModRoute, APlainRouteScalesItsDepthByTheModifierAsTheAmountSays)
{
    const float s = 0.8f;
    const float b = 0.5f;
    struct Case
    {
        float amount;
        float modifier;
        float expected;
    };
    const Case cases[] = {
        // 0 %: the modifier has no effect.
        {0.5f, 0.0f, b * s}, {0.5f, 0.5f, b * s}, {0.5f, 1.0f, b * s},
        // +100 %: depth x modifier, silent while the modifier is 0.
        {1.0f, 0.0f, 0.0f}, {1.0f, 0.5f, 0.5f * b * s}, {1.0f, 1.0f, b * s},
        // -100 %: depth x (1 - modifier).
        {0.0f, 0.0f, b * s}, {0.0f, 0.25f, 0.75f * b * s}, {0.0f, 1.0f, 0.0f},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(added(s, &c.modifier, c.amount, b), c.expected, 1e-6f)
            << "amount " << c.amount << ", modifier " << c.modifier;
    EXPECT_NEAR(added(s, nullptr, 1.0f, b), b * s, 1e-6f) << "no modifier: depth x source";
}

TEST(K7ModRoute, AmplitudeRoutesScaleTheLevelWithinTheirDepth)
{
    // A unipolar source (Vel) to Amp: 1 - b ... 1 for b > 0, 1 ... 1 + b for b < 0.
    const int kind = M::evaluatorCode(M::Velocity, M::NoSource, M::AmpDestination);
    for (float b : {0.5f, -0.5f}) {
        const float low = factor(0.0f, nullptr, 0.5f, b, kind);
        const float high = factor(1.0f, nullptr, 0.5f, b, kind);
        EXPECT_NEAR(low, b > 0.0f ? 1.0f - b : 1.0f, 1e-6f) << b;
        EXPECT_NEAR(high, b > 0.0f ? 1.0f : 1.0f + b, 1e-6f) << b;
    }
    // A bipolar source (an LFO) to Amp swings the level around 1 - |b|.
    const int lfoKind = M::evaluatorCode(M::Lfo3, M::NoSource, M::AmpDestination);
    EXPECT_NEAR(factor(1.0f, nullptr, 0.5f, 0.4f, lfoKind), 1.0f, 1e-6f);
    EXPECT_NEAR(factor(-1.0f, nullptr, 0.5f, 0.4f, lfoKind), 0.2f, 1e-6f);
    // Between 0 % and -100 % the modifier takes depth away: never more than the depth.
    const float m = 0.0f;
    EXPECT_NEAR(factor(0.0f, &m, 0.25f, 0.5f, lfoKind), 0.5f, 1e-6f);
}

TEST(K7ModRoute, FixedRoutesWithoutAModifierReadZeroThere)
{
    // The patch's routes to Amp (kinds 3 and 4) read their modifier; "-"
    // leaves none, which reads as 0.
    const float zero = 0.0f;
    for (int kind : {3, 4}) {
        for (float s : {-1.0f, 0.3f, 1.0f}) {
            EXPECT_EQ(factor(s, nullptr, 0.75f, 0.6f, kind), factor(s, &zero, 0.75f, 0.6f, kind))
                << "kind " << kind << ", source " << s;
        }
    }
}

TEST(K7ModRoute, QuantizeAtItsLowestAmountHasTwoSteps)
{
    const int kind = M::Quantize;
    const float b = 0.3f;
    EXPECT_NEAR(added(0.2f, nullptr, 0.0f, b, kind), b, 1e-6f);
    EXPECT_NEAR(added(0.9f, nullptr, 0.0f, b, kind), b, 1e-6f);
    EXPECT_NEAR(added(-0.2f, nullptr, 0.0f, b, kind), -b, 1e-6f);
    // Three steps: -b, 0, b.
    const float three = 1.0f / 30.0f;
    EXPECT_NEAR(added(-0.9f, nullptr, three, b, kind), -b, 1e-6f);
    EXPECT_NEAR(added(0.1f, nullptr, three, b, kind), 0.0f, 1e-6f);
    EXPECT_NEAR(added(0.9f, nullptr, three, b, kind), b, 1e-6f);
}

struct RouteRun
{
    float source = 0.0f;
    float destination = 0.0f;
    K7ModRoute route;

    void build(float amount, int kind) { route.setup(&source, nullptr, amount, &destination, 1.0f, kind); }
    /// One control tick: the destination is set afresh, then the route runs.
    float tick()
    {
        destination = 0.0f;
        route.run();
        return destination;
    }
};

TEST(K7ModRoute, HoldsAndFadesAtTheirSlowestSettingStayPut)
{
    k7SetEnvelopeRate(48000.0f / 32.0f);
    // S&H above 0.99 samples the source at its first tick and keeps it.
    RouteRun hold;
    hold.build(1.0f, M::SampleAndHold);
    hold.source = 0.7f;
    EXPECT_NEAR(hold.tick(), 0.7f, 1e-6f);
    for (float s : {-0.5f, 0.1f, 1.0f}) {
        hold.source = s;
        EXPECT_NEAR(hold.tick(), 0.7f, 1e-6f);
    }
    // Fade In there never fades in: it adds nothing.
    RouteRun fade;
    fade.build(1.0f, M::FadeIn);
    fade.source = 1.0f;
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(fade.tick(), 0.0f);
}

TEST(K7ModRoute, ALagKeepsMovingAcrossARebuildOfItsRoute)
{
    k7SetEnvelopeRate(48000.0f / 32.0f);
    RouteRun lag;
    lag.build(0.5f, M::Lag);
    lag.source = 1.0f;
    float reached = 0.0f;
    for (int i = 0; i < 10; ++i)
        reached = lag.tick();
    ASSERT_GT(reached, 0.0f);
    ASSERT_LT(reached, 1.0f);
    // Another row of the matrix changed: every route is built again.
    lag.build(0.5f, M::Lag);
    EXPECT_GT(lag.tick(), reached) << "the lag goes on from where it was";
    // A change of the operation starts it afresh, from the source.
    lag.build(0.5f, M::Smooth);
    lag.source = 0.0f;
    lag.build(0.5f, M::Lag);
    EXPECT_NEAR(lag.tick(), 0.0f, 1e-6f);
}

} // namespace modroutetest
