// The envelopes of the voice framework, tick by tick, and the envelope time
// texts.
#include "common/EnvelopeGenerator.h"
#include "common/K7EnvelopeTime.h"

#include "TestSupport/CommaLocale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace envelopetest {

using P = EnvelopeParams;

// Settings with every time at 0 and flat velocity, ticking at 1000 Hz so
// that a normalised time x lasts seconds(x) x 1000 ticks.
struct Settings : EnvelopeParams
{
    // Sets decay, release, sustain and sensitivity only. The attack and hold times keep the
    // defaults of EnvelopeParams, and several tests below count on those being 0.
    Settings()
    {
        setSampleRate(1000.0f);
        setParameter(DecayTime, 0.0f);
        setParameter(ReleaseTime, 0.0f);
        setParameter(SustainLevel, 1.0f);
        setParameter(VelocitySensitivity, 0.0f);
    }
    /// The normalised time of a duration in seconds.
    static float time(float seconds) { return K7EnvelopeTime::normalised(seconds, 100.0f); }
};

// Returns 0 if the envelope is already in the stage. A stage that is never seen gives `limit`, so
// a wrong path shows up as a wrong count instead of a hang. The envelope is left on the tick that
// entered the stage, which lets callers read the level at the boundary.
int ticksUntil(EnvelopeGenerator& e, int stage, int limit = 100000)
{
    int n = 0;
    while (e.stage != stage && n < limit) {
        e.tick();
        ++n;
    }
    return n;
}

TEST(Envelope, VelocityCurvesAndSensitivity)
{
    struct Case
    {
        int curve;
        float velocity;
        float expected; // level factor, at sensitivity 1 (floor -96 dB)
    };
    // 20 x log10(e) x 11.0524 is 96 dB, so the floor is about 1.6e-5.
    const float floor = std::exp(-11.0524f);
    // Apart from Inverse and Decibels, each expected value is f + (1 - f) x floor, with f the
    // curve's own value: at velocity 0.5 that is 0.5 for Linear, 0.25 for Squared and 0.125 for
    // Cubed. Decibels is linear in dB instead, so half velocity gives -48 dB, about 0.004.
    const Case cases[] = {
        {P::Inverse, 1.0f, floor}, {P::Inverse, 0.0f, 1.0f},
        {P::Linear, 0.5f, 0.5f + 0.5f * floor},
        {P::Normal, 1.0f, 1.0f}, {P::Normal, 0.5f, 0.375f + 0.625f * floor},
        {P::Squared, 0.5f, 0.25f + 0.75f * floor},
        {P::Cubed, 0.5f, 0.125f + 0.875f * floor},
        {P::Decibels, 1.0f, 1.0f}, {P::Decibels, 0.5f, std::exp(-0.5f * 11.0524f)},
    };
    for (const Case& c : cases) {
        Settings s;
        s.setParameter(P::VelocitySensitivity, 1.0f);
        // The added half aims between two indices, so rounding cannot tip the choice to a
        // neighbour: curve 2 becomes 2.5 / 5.9, about 0.424. The assertion below stops the test if
        // the wrong curve was picked.
        s.setParameter(P::VelocityCurveIndex, (float(c.curve) + 0.5f) / 5.9f);
        ASSERT_EQ(s.velocityCurve.get(), c.curve);
        EnvelopeGenerator e;
        e.trigger(&s, c.velocity, 0.0f);
        // The tolerance is well below the floor of 1.6e-5, so a level of plain 0 would not pass
        // for it.
        EXPECT_NEAR(e.velocityLevel, c.expected, 1e-6f) << "curve " << c.curve << " at " << c.velocity;
    }
    // Sensitivity 0: every curve gives level 1 at any velocity.
    for (int curve = 0; curve <= P::Decibels; ++curve) {
        Settings s;
        s.setParameter(P::VelocityCurveIndex, (float(curve) + 0.5f) / 5.9f);
        EnvelopeGenerator e;
        e.trigger(&s, 0.3f, 0.0f);
        EXPECT_FLOAT_EQ(e.velocityLevel, 1.0f) << curve;
    }
}

TEST(Envelope, StagesRunAsTheirSettingsSay)
{
    Settings s;
    s.setParameter(P::AttackTime, Settings::time(0.05f));
    s.setParameter(P::AttackCurve, 0.5f);
    s.setParameter(P::DecayTime, Settings::time(0.1f));
    s.setParameter(P::SustainLevel, 0.5f);
    EnvelopeGenerator e;
    e.trigger(&s, 1.0f, 0.0f);
    // A hold time of 0 skips the hold stage: attack, then decay.
    EXPECT_NEAR(ticksUntil(e, P::Decay), 50, 1);
    EXPECT_NEAR(e.output(), 1.0f, 1e-4f);
    // Counts from the start of the decay, since the call above stopped there.
    EXPECT_NEAR(ticksUntil(e, P::Sustain), 100, 1);
    EXPECT_NEAR(e.output(), 0.25f, 1e-4f) << "sustain 0.5 is a level of 0.25";
    for (int i = 0; i < 500; ++i)
        EXPECT_NEAR(e.tick(), 0.25f, 1e-6f);
    e.release(false);
    EXPECT_EQ(e.stage, P::Release);
    // The gate drops in the release call itself, before another tick runs.
    EXPECT_EQ(e.gate, 0.0f);
    // The count is not needed here; if the end is never reached, the next check fails.
    ticksUntil(e, P::Finished);
    EXPECT_TRUE(e.isFinished());
    EXPECT_EQ(e.output(), 0.0f);
}

TEST(Envelope, ACurveNearTheMiddleIsAStraightLine)
{
    // Both edges of the band are included.
    for (float curve : {0.475f, 0.5f, 0.525f}) {
        Settings s;
        s.setParameter(P::AttackTime, Settings::time(0.04f));
        s.setParameter(P::AttackCurve, curve);
        EnvelopeGenerator e;
        float previous = e.trigger(&s, 1.0f, 0.0f);
        const float step = e.tick() - previous;
        // Moves `previous` on to the value of the tick just taken, so the loop compares
        // neighbouring ticks.
        previous += step;
        // With the tick above this makes 31 of the attack's 40, so the stage cannot change during
        // the comparison.
        for (int i = 0; i < 30; ++i) {
            const float v = e.tick();
            EXPECT_NEAR(v - previous, step, 1e-5f) << curve;
            previous = v;
        }
    }
    // Beyond that band the segment bends: fast first below 0.475.
    Settings s;
    s.setParameter(P::AttackTime, Settings::time(0.04f));
    s.setParameter(P::AttackCurve, 0.0f);
    EnvelopeGenerator e;
    e.trigger(&s, 1.0f, 0.0f);
    const float first = e.tick();
    // A straight attack over 40 ticks gains 0.025 a tick; the bent one must more than double that
    // at first.
    EXPECT_GT(first, 2.0f / 40.0f);
}

TEST(Envelope, SustainOfZeroEndsAfterTheDecay)
{
    Settings s;
    s.setParameter(P::DecayTime, Settings::time(0.02f));
    s.setParameter(P::SustainLevel, 0.0f);
    EnvelopeGenerator e;
    e.trigger(&s, 1.0f, 0.0f);
    // No release is called: the envelope finishes by itself.
    EXPECT_NEAR(ticksUntil(e, P::Finished), 21, 1) << "one tick of attack, 20 of decay";
}

TEST(Envelope, OneShotIgnoresANormalReleaseButNotAFastOne)
{
    Settings s;
    EnvelopeGenerator e;
    e.trigger(&s, 1.0f, 0.0f);
    e.setOneShot();
    // Just one tick: a second would carry the one-shot into its release by itself, as the count of
    // 2 below shows, and the next check would fail.
    e.tick();
    e.release(false);
    // Relies on the stages before Release having lower numbers.
    EXPECT_LT(e.stage, P::Release);
    e.release(true);
    EXPECT_EQ(e.stage, P::FastRelease);
    // A one-shot envelope passes its sustain into the release by itself.
    EnvelopeGenerator again;
    again.trigger(&s, 1.0f, 0.0f);
    again.setOneShot();
    EXPECT_EQ(ticksUntil(again, P::Release), 2) << "attack, decay of 0, then release";
}

TEST(Envelope, ReleasingDuringTheAttackStartsFromTheCurrentLevel)
{
    Settings s;
    s.setParameter(P::AttackTime, Settings::time(0.1f));
    s.setParameter(P::AttackCurve, 0.5f);
    s.setParameter(P::ReleaseTime, Settings::time(0.1f));
    s.setParameter(P::ReleaseCurve, 0.5f);
    EnvelopeGenerator e;
    e.trigger(&s, 1.0f, 0.0f);
    for (int i = 0; i < 30; ++i)
        e.tick();
    const float level = e.output();
    EXPECT_NEAR(level, 0.3f, 1e-4f);
    e.release(false);
    // The call alone must not move the output, or the release would click.
    EXPECT_NEAR(e.output(), level, 1e-6f);
    // The fall is scaled to the starting level: 0.3 goes to 0.297, not to 0.29 as it would at a
    // full-scale slope.
    EXPECT_NEAR(e.tick(), level * 0.99f, 1e-4f) << "a straight release over 100 ticks";
}

TEST(Envelope, ANewSustainLevelIsReachedOverTheDecayTime)
{
    Settings s;
    s.setParameter(P::DecayTime, Settings::time(0.04f));
    s.setParameter(P::DecayCurve, 0.5f);
    s.setParameter(P::SustainLevel, 1.0f);
    EnvelopeGenerator e;
    e.trigger(&s, 1.0f, 0.0f);
    ticksUntil(e, P::Sustain);
    // The same value again changes nothing.
    s.setParameter(P::SustainLevel, 1.0f);
    // update() takes no argument and reads the settings handed to trigger(), so `s` must outlive
    // the envelope's use.
    e.update();
    EXPECT_EQ(e.stage, P::Sustain);
    s.setParameter(P::SustainLevel, 0.5f);
    e.update();
    EXPECT_EQ(e.stage, P::Decay);
    e.tick();
    // Still above the target after one tick: the level glides there and does not jump.
    EXPECT_GT(e.output(), 0.25f);
    // 40 ticks of decay less the one already taken.
    EXPECT_NEAR(ticksUntil(e, P::Sustain), 39, 1);
    EXPECT_NEAR(e.output(), 0.25f, 1e-4f);
}

TEST(Envelope, AnAttackShorterThanATickStartsNearItsPeak)
{
    Settings s; // attack time 0
    EnvelopeGenerator e;
    const float first = e.trigger(&s, 1.0f, 0.0f);
    EXPECT_NEAR(first, 1.0f, 1e-6f) << "(1 - d)^2 of the way at once";
    e.tick();
    // Accepts Hold or a later stage, because a hold time of 0 is skipped.
    EXPECT_GE(e.stage, P::Hold);
}

TEST(EnvelopeTime, TextsInSecondsMillisecondsAndSixteenths)
{
    struct Case
    {
        const K7EnvelopeTime* type;
        float x;
        const char* text;
    };
    // The same x gives 0.3 of the time on the 30 type, 300 ms against 1 s. In sixteenths, halving
    // x from 0.5 quarters the value, 8 to 2.
    const Case cases[] = {
        {&k7types::envelopeTime, 0.0f, "0.0 ms"},
        {&k7types::envelopeTime, 0.1f, "40.0 ms"},
        {&k7types::envelopeTime, 0.2f, "160 ms"},
        {&k7types::envelopeTime, 0.5f, "1.00 s"},
        {&k7types::envelopeTime, 1.0f, "100.0 s"},
        {&k7types::envelopeTime30, 0.5f, "300 ms"},
        {&k7types::envelopeTimeSync, 0.5f, "8.00 /16th"},
        {&k7types::envelopeTimeSync, 0.25f, "2.00 /16th"},
    };
    auto check = [&](const char* where) {
        char text[qvParameterType::TextSize];
        // The 0.9 passed to parse() matches no x in the table, so getting it back unchanged would
        // fail.
        for (const Case& c : cases) {
            c.type->formatWithUnit(text, c.x);
            EXPECT_STREQ(text, c.text) << where;
            // The text reads back to the value it shows.
            EXPECT_NEAR(c.type->parse(text, 0.9f), c.x, 1e-4f) << c.text << " " << where;
        }
        // Typed times: seconds unless the text says milliseconds.
        EXPECT_NEAR(k7types::envelopeTime.toValue(k7types::envelopeTime.parse("250 ms", 0.0f)), 0.25f, 1e-4f);
        EXPECT_NEAR(k7types::envelopeTime.toValue(k7types::envelopeTime.parse("2.5", 0.0f)), 2.5f, 1e-3f);
        // An exact comparison, so the expected value takes the same trip to seconds and back,
        // which need not return 0.3 to the last bit.
        EXPECT_EQ(k7types::envelopeTime.parse("", 0.3f), K7EnvelopeTime::normalised(k7types::envelopeTime.toValue(0.3f), 100.0f));
    };
    check("C locale");
    varnel::test::CommaLocale comma;
    VARNEL_REQUIRE_COMMA_LOCALE(comma);
    // The expected texts are the same as before, so a decimal comma in the output would fail here.
    check("comma locale");
}

} // namespace envelopetest
