// The distortion effects: what Out 0 and Mix 0 leave, Bit Reduction's
// quantising, Tube Drive's mono mode.

#include "PlexaEffectRig.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace plexafxtest;

constexpr int kDistortion = 100;
constexpr int kBitReduction = 102;
constexpr int kTubeDrive = 104;

TEST(PlexaDistortionEffectTest, DistortionAtOutZeroGivesOnlyTheDryPart)
{
    // Parameter 0 at 0.3 leaves 1 - 0.3 = 0.7 of the input as the dry part, the factor checked
    // below.
    EffectRig rig(kDistortion, 44100.0f, {{0, 0.3f}, {2, 1.0f}});
    const Frames input = noise(4096, 0.5f, 1);
    Frames f = input;
    rig.run(f);
    for (size_t i = 0; i < f.size(); ++i)
        ASSERT_NEAR(f[i], 0.7f * input[i], 1e-6f) << i;
}

TEST(PlexaDistortionEffectTest, WithoutMixTheDrivesDoNothingAtAll)
{
    for (int code : {100, 101, 102, 105}) {
        EffectRig rig(code, 44100.0f, {{0, 0.0f}, {4, 1.0f}});
        const Frames input = noise(1024, 0.5f, 2);
        Frames f = input;
        // Both values of the silent flag are tried: with parameter 0 at zero the effect must leave
        // the flag as it came, and the samples equal to the last bit.
        for (uint8_t flag : {uint8_t(0), uint8_t(1)}) {
            uint8_t silent = flag;
            rig.fx->process(f.data(), 1024, 0.0, &silent);
            EXPECT_EQ(f, input) << code;
            EXPECT_EQ(silent, flag) << code;
        }
    }
}

TEST(PlexaDistortionEffectTest, BitReductionQuantisesOnlyAboveDepthOneTenth)
{
    // Rate 1 holds each sample for one frame, Slew Rate 1 does not limit:
    // a constant settles on its quantised value.
    struct Case
    {
        float depth;
        float mode;
        float settles;
        const char* bits;
    };
    // At depth 0.1 the text already says 15 bit but the sample passes unchanged, so the limit
    // itself belongs to the untouched side. At depth 1, 0.3 x 16 = 4.8 is cut to 4, giving 4 / 16
    // = 0.25. With 19 of a float's 23 fraction bits cleared, 0.3 = 1.2 / 4 becomes 1.1875 / 4 =
    // 0.296875.
    const Case cases[] = {
        {0.0f, 0.0f, 0.3f, "16 bit"},
        {0.1f, 0.0f, 0.3f, "15 bit"},
        {1.0f, 0.0f, 0.25f, "6 bit"},   // steps of 1/16 from 12.5
        {0.5f, 1.0f, 0.296875f, "11 bit"}, // 19 bits of the float cleared
    };
    for (const Case& c : cases) {
        EffectRig rig(kBitReduction, 44100.0f, {{0, 1.0f}, {2, 1.0f}, {4, 1.0f}, {3, c.depth}, {5, c.mode}});
        EXPECT_EQ(rig.text(3), c.bits);
        Frames f(2 * 256, 0.3f);
        rig.run(f);
        EXPECT_NEAR(f.back(), c.settles, 1e-6f) << c.depth;
    }
    EffectRig rig(kBitReduction, 44100.0f, {{5, 1.0f}, {4, 0.0f}});
    EXPECT_EQ(rig.text(5), "Compand");
    EXPECT_EQ(rig.text(4), "5.000 ms");
    EXPECT_EQ(rig.text(2), "9450 Hz"); // hold 7 at Rate 0.5
}

TEST(PlexaDistortionEffectTest, TubeDriveInMonoIgnoresTheRightInput)
{
    // Two rigs with equal settings, so neither run inherits the other's filter state. Their inputs
    // share the left channel and have opposite right channels; a trace of the right input would
    // make the outputs differ.
    EffectRig a(kTubeDrive, 44100.0f, {{3, 1.0f}, {2, 0.5f}});
    EffectRig b(kTubeDrive, 44100.0f, {{3, 1.0f}, {2, 0.5f}});
    EXPECT_EQ(a.text(7), "Mono");
    EXPECT_EQ(a.text(3), "Soft");
    Frames fa = noise(4096, 0.5f, 3);
    Frames fb = fa;
    for (size_t i = 1; i < fb.size(); i += 2)
        fb[i] = -fb[i];
    a.run(fa);
    b.run(fb);
    EXPECT_EQ(fa, fb);
    EXPECT_EQ(channel(fa, 0), channel(fa, 1));
}

} // namespace
