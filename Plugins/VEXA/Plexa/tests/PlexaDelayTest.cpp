// The delays, measured from what they return: when a click comes back,
// free and synced, on which side the Stereo Delay sends it, the Tape
// Delay's heads, the Ducking Delay's ducking, the Grain Delay's grains, and
// the texts the delays show.
#include "PlexaEffectRig.h"

#include "effects/FXDelays.h"
#include "effects/FXTapeGrain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

namespace plexadelaytest {

using namespace plexafxtest;

TEST(PlexaDelayTest, DelayHalfReturnsAClickAfter16697Frames)
{
    // 0.25075 of the 66589 samples the 1.51 s line allows.
    EffectRig rig(10);
    auto& delay = rig.as<FX_Delay>();
    EXPECT_EQ(delay.lineLength(), 66590);
    EXPECT_EQ(delay.leftTap(), 16697);
    EXPECT_EQ(delay.rightTap(), 16697);
    EXPECT_EQ(rig.text(2), "0.379 s");
    EXPECT_EQ(EffectRig(12).text(2), "1.006 s");
    const Frames response = rig.clickResponse(17000);
    for (int c = 0; c < 2; ++c)
        EXPECT_EQ(firstAbove(channel(response, c), 1e-3f, 1), 16697) << c;
    // Balance towards the right shortens the right tap.
    rig.fx->setParam(4, 0.75f);
    EXPECT_EQ(delay.leftTap(), 16697);
    EXPECT_EQ(delay.rightTap(), int(16697.19 * 0.75));
    EXPECT_EQ(rig.text(4), "R x 0.75");
}

TEST(PlexaDelayTest, ASyncedDelayOfEightBeatsIsHalvedToFitItsLine)
{
    // 120 BPM: beat length(0) is 0.125, 8 beats of 22050 samples; 176400
    // and 88200 exceed the 66589 the line allows, 44100 fits.
    EffectRig rig(10, 44100.0f, {{1, 1.0f}, {2, 1.0f}, {0, 1.0f}});
    EXPECT_EQ(rig.as<FX_Delay>().leftTap(), 44100);
    EXPECT_EQ(rig.text(2), "8/4");
    EXPECT_EQ(firstAbove(channel(rig.clickResponse(45000, 1.0f, 1.0f, 4096), 0), 1e-3f, 1), 44100);
    // A new tempo moves it: 60 BPM doubles the beat, halved once more.
    rig.fx->setTempo(60.0f, 1.0f / 44100.0f);
    EXPECT_EQ(rig.as<FX_Delay>().leftTap(), 44100);
    rig.fx->setParam(2, 0.5f); // row 10 of 1 - 0.5: "1/4", one beat
    EXPECT_EQ(rig.as<FX_Delay>().leftTap(), 44100);
    rig.fx->setTempo(120.0f, 1.0f / 22050.0f);
    EXPECT_EQ(rig.as<FX_Delay>().leftTap(), 22050);
}

TEST(PlexaDelayTest, StereoDelayCrossesBelowTheMiddleOfFeedback)
{
    // A click on the left: with straight feedback (0.75: L/R 50%) the echo
    // comes back on the left; crossed (0.25: R/L 50%) on the right.
    for (const auto& [feedback, text, side] : {std::tuple<float, const char*, int>{0.75f, "L/R 50%", 0},
                                                {0.25f, "R/L 50%", 1}}) {
        EffectRig rig(11, 44100.0f, {{3, feedback}});
        EXPECT_EQ(rig.text(3), text);
        const int tap = rig.as<FX_StereoDel>().leftTap();
        EXPECT_EQ(tap, int(0.25075 * 66149));
        const Frames response = rig.clickResponse(tap + 100, 1.0f, 0.0f);
        EXPECT_EQ(firstAbove(channel(response, side), 1e-3f, 1), tap) << text;
        EXPECT_EQ(firstAbove(channel(response, 1 - side), 1e-3f, 1), -1) << text;
    }
}

TEST(PlexaDelayTest, DuckingDelayShowsItsDepthAndThreshold)
{
    EffectRig rig(14);
    const std::pair<float, const char*> depths[] = {{0.3f, "Gate40%"}, {0.75f, "Duck50%"}, {0.5f, "Duck0%"}};
    for (const auto& [x, text] : depths) {
        rig.fx->setParam(7, x);
        EXPECT_EQ(rig.text(7), text);
    }
    rig.fx->setParam(8, 0.005f);
    EXPECT_EQ(rig.text(8), "Auto");
    rig.fx->setParam(8, 0.5f);
    EXPECT_EQ(rig.text(8), "-18.1 dB");
}

TEST(PlexaDelayTest, DuckingDelayHoldsItsEchoDownWhileTheInputIsLoud)
{
    // All wet, every frame of the noise above the threshold (x³ = 1e-6).
    // Depth 0.5 keeps the echo at full level; Depth 1 ducks it to
    // 2 - 2 Depth = nothing while the noise plays on.
    double level[2];
    for (int i = 0; i < 2; ++i) {
        EffectRig rig(14, 44100.0f, {{0, 1.0f}, {2, 0.2f}, {7, i ? 1.0f : 0.5f}, {8, 0.01f}});
        Frames f = noise(44100, 0.5f, 31);
        const std::vector<float> left = channel(rig.run(f), 0);
        level[i] = energy(left, 22050, 44100);
    }
    EXPECT_GT(level[0], 100.0);
    EXPECT_LT(level[1], 1e-3 * level[0]);
}

TEST(PlexaDelayTest, TapeDelayHalfPutsEveryHeadAt4341)
{
    // D = (2.95 x 0.25 + 0.05) x 44100 = 34728.75; a head at 0 reads an
    // eighth of it.
    EffectRig rig(13);
    auto& tape = rig.as<FX_TapeDel>();
    EXPECT_EQ(tape.tapeLength(), 34728.75f);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(tape.head(k), 4341) << k;
    EXPECT_EQ(rig.text(2), "0.787 s");
    EXPECT_EQ(rig.text(5), "12.5 %");
    // The click passes the wow's short ring (up to a turn of 256 samples
    // before its first drift) on its way onto the tape.
    const int echo = firstAbove(channel(rig.clickResponse(5000), 1), 1e-4f, 1);
    EXPECT_GE(echo, 4341);
    EXPECT_LE(echo, 4341 + 256 + 64);
    // Delay 1: D = 3 x 44100 stays, below the line's int(3.01 x 44100).
    rig.fx->setParam(2, 1.0f);
    EXPECT_EQ(tape.tapeLength(), 132300.0f);
    rig.fx->setParam(8, 1.0f);
    EXPECT_EQ(tape.head(3), 132300);
}

TEST(PlexaDelayTest, TapeDelayRepeatsFallByTheFeedbackGainOfItsTwoFeedingHeads)
{
    // Heads 3 and 4 feed the tape back at (V² + 1) Feedback² / 4 each:
    // 2 x 0.25 / 4 at the defaults (Vintage 0: the tape's filters pass what
    // a click's sum measures). Every head at 4341: each repeat's samples sum
    // to the one before times 0.125.
    EffectRig rig(13, 44100.0f, {{0, 1.0f}});
    const auto right = channel(rig.clickResponse(4 * 4341 + 1000), 1);
    double sums[3] = {};
    for (int r = 0; r < 3; ++r) {
        for (int i = (r + 1) * 4341; i < (r + 2) * 4341; ++i)
            sums[r] += right[size_t(i)];
    }
    ASSERT_GT(sums[0], 0.1);
    EXPECT_NEAR(sums[1] / sums[0], 0.125, 0.005);
    EXPECT_NEAR(sums[2] / sums[1], 0.125, 0.005);
}

TEST(PlexaDelayTest, GrainDelayStartsAGrainAtOnceAndAlternatesWithPitModBelowTheMiddle)
{
    EffectRig rig(15, 44100.0f, {{6, 0.25f}});
    auto& grain = rig.as<FX_GrainDel>();
    EXPECT_EQ(rig.text(6), "Alt 25.0%");
    Frames one(2, 0.0f);
    rig.run(one);
    EXPECT_EQ(grain.grainCount(), 1);
    // Grain 0.5: a grain every 20 ms; the steps alternate between two values
    // (Pitch 0.75 is -1, spread by 8 x 0.0625 x (flag - 0.5), the flag 1 for
    // the first grain).
    std::vector<double> steps = {grain.grainStep()};
    Frames f = noise(1, 0.0f, 1);
    for (int i = 0; i < 44100 && steps.size() < 6; ++i) {
        const long before = grain.grainCount();
        rig.run(f);
        if (grain.grainCount() != before)
            steps.push_back(grain.grainStep());
    }
    ASSERT_EQ(steps.size(), 6u);
    for (size_t i = 0; i < steps.size(); ++i)
        EXPECT_DOUBLE_EQ(steps[i], i % 2 == 0 ? -1.25 : -0.75) << i;
}

TEST(PlexaDelayTest, GrainDelayOffersKeytrackOnlyWithTheEngineValues)
{
    EffectRig rig(15, 44100.0f, {{4, 0.0f}});
    EXPECT_EQ(rig.text(4), "2.0 ms");
    float shared[2] = {-10.0f, 0.0f};
    rig.fx->setSharedValues(shared);
    EXPECT_EQ(rig.text(4), "Keytrack");
    rig.fx->setParam(4, 1.0f);
    EXPECT_EQ(rig.text(4), "200.0 ms");
    EXPECT_EQ(rig.text(5), "+100.0 %");
}

} // namespace plexadelaytest
