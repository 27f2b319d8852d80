// The Amp Simulator: its clipper, the cabinet comb, and the feedback loop
// tuned to the held note.

#include "PlexaEffectRig.h"

#include "effects/FXAmpSim.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace plexafxtest;

constexpr int kAmp = 103;

/// The engine's mono pitch of a frequency (ln of it over C-1's).
float pitchOf(double hz)
{
    // For 440 Hz this gives about 3.292. FX_GrainDel goes the other way, multiplying the
    // exponential by the same base frequency.
    return float(std::log(hz / 16.351599));
}

TEST(PlexaAmpSimTest, TheClipperStopsAtPlusPointSixAndMinusPointThree)
{
    EXPECT_EQ(FX_AmpSim::clip(5.0f), 0.6f);
    EXPECT_EQ(FX_AmpSim::clip(-5.0f), -0.3f);
    EXPECT_EQ(FX_AmpSim::clip(0.25f), 0.25f);
    EXPECT_EQ(FX_AmpSim::clip(-0.25f), -0.25f);
}

TEST(PlexaAmpSimTest, BassOnesCombIsAPlainGainAndBritsTapsComeLater)
{
    // The added 0.01 makes the value about 0.643, and 0.643 x 7.9 is 5.08, so rounding can't slip
    // it below 5.
    EffectRig bass(kAmp, 44100.0f, {{2, 5.0f / 7.9f + 0.01f}});
    EXPECT_EQ(bass.text(2), "Bass1");
    auto& amp = bass.as<FX_AmpSim>();
    // Successive inputs differ, so a delayed tap would mix an earlier value into a later output
    // and fail the comparison.
    for (float v : {1.0f, -0.5f, 0.25f, 0.0f, 3.0f})
        EXPECT_FLOAT_EQ(amp.combStep(v), 2.52f * v);

    EffectRig brit(kAmp, 44100.0f, {{2, 0.0f}});
    EXPECT_EQ(brit.text(2), "Brit");
    auto& b = brit.as<FX_AmpSim>();
    std::vector<float> heard;
    // A single 1 followed by zeros makes each output the gain of the tap at that delay; 40 frames
    // reach well past the later tap.
    heard.push_back(b.combStep(1.0f));
    for (int i = 1; i < 40; ++i)
        heard.push_back(b.combStep(0.0f));
    // Taps at int(0.00034 × 44100) = 14 and int(0.00056 × 44100) = 24.
    for (int i = 0; i < 40; ++i) {
        const float expected = i == 0 ? 1.0f : i == 14 ? 1.41f : i == 24 ? 1.03f : 0.0f;
        EXPECT_FLOAT_EQ(heard[size_t(i)], expected) << i;
    }
}

TEST(PlexaAmpSimTest, AHeldNoteTunesTheLoopAndKeepsItRingingThroughSilence)
{
    EffectRig rig(kAmp, 44100.0f, {{4, 1.0f}, {0, 1.0f}});
    float shared[2] = {pitchOf(440.0), 0.0f};
    rig.fx->setSharedValues(shared);
    Frames f = noise(2048, 0.5f, 1);
    rig.run(f);
    auto& amp = rig.as<FX_AmpSim>();
    // The period of 440 Hz is 44100 / 440 = 100.227 frames, split here into its whole and
    // fractional parts.
    EXPECT_EQ(amp.loopDelay(), 100);
    EXPECT_NEAR(amp.loopFraction(), 0.227f, 0.001f);
    // Silent blocks long past the 0.1 s tail are processed as sound.
    Frames quiet(2 * 1024, 0.0f);
    // Twenty blocks of 1024 frames last about 0.46 s. The flag goes in as 1 each time and has to
    // come back as 0.
    for (int b = 0; b < 20; ++b) {
        std::fill(quiet.begin(), quiet.end(), 0.0f);
        uint8_t silent = 1;
        rig.fx->process(quiet.data(), 1024, 0.0, &silent);
        ASSERT_EQ(silent, 0) << b;
    }
    EXPECT_GT(energy(channel(quiet, 0), 0, 1024), 0.0);

    // Released: the loop stops and the tail runs out.
    shared[0] = -10.0f;
    // The changed pitch is not handed over again: the effect is expected to read it from the same
    // array, which must therefore outlive its use. Ten blocks last 0.23 s, longer than the tail.
    for (int b = 0; b < 10; ++b) {
        uint8_t silent = 1;
        rig.fx->process(quiet.data(), 1024, 0.0, &silent);
    }
    // Samples of 7 under a silent flag show whether the block was skipped, since any processing
    // would alter them.
    Frames marker(2 * 1024, 7.0f);
    uint8_t silent = 1;
    rig.fx->process(marker.data(), 1024, 0.0, &silent);
    EXPECT_EQ(silent, 1);
    EXPECT_EQ(marker, Frames(2 * 1024, 7.0f));
}

TEST(PlexaAmpSimTest, NotesBelowTwentyHertzHoldTheLoopAtItsLength)
{
    EffectRig rig(kAmp);
    float shared[2] = {pitchOf(5.0), 0.0f};
    rig.fx->setSharedValues(shared);
    Frames f = noise(512, 0.5f, 2);
    rig.run(f);
    // 2205 frames are 44100 / 20; a true period of 5 Hz would take 8820.
    EXPECT_EQ(rig.as<FX_AmpSim>().loopDelay(), 2205);
    EXPECT_EQ(rig.as<FX_AmpSim>().loopFraction(), 0.0f);
}

TEST(PlexaAmpSimTest, AtMixZeroNothingHappensNotEvenThePitch)
{
    EffectRig rig(kAmp, 44100.0f, {{0, 0.0f}});
    float shared[2] = {pitchOf(440.0), 0.0f};
    rig.fx->setSharedValues(shared);
    const Frames input = noise(512, 0.5f, 3);
    Frames f = input;
    uint8_t silent = 1;
    rig.fx->process(f.data(), 512, 0.0, &silent);
    EXPECT_EQ(f, input);
    EXPECT_EQ(silent, 1);
    // Had the held 440 Hz been taken up, this would be 100 as in the test above.
    EXPECT_EQ(rig.as<FX_AmpSim>().loopDelay(), 1);
    EXPECT_EQ(rig.text(5), "Inv 100 %");
    rig.fx->setParam(5, 0.75f);
    EXPECT_EQ(rig.text(5), "50 %");
}

} // namespace
