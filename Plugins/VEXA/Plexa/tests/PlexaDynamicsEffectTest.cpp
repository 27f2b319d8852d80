// The dynamics effects measured as sound: the limiter's drive, a
// compressor that does not compress, the maximizer's look-ahead delay, the
// gate's hold and the multiband's band gains.

#include "PlexaEffectRig.h"

#include "effects/FXDynamics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

namespace {

using namespace plexafxtest;

constexpr int kLimiter = 90;
constexpr int kCompressor = 91;
constexpr int kMultiband = 92;
constexpr int kMaximizer = 94;
constexpr int kGate = 95;

Frames constant(int frames, float value)
{
    return Frames(size_t(2 * frames), value);
}

TEST(PlexaDynamicsEffectTest, LimiterAtDriveZeroDoublesTheInputBeforeLimiting)
{
    EffectRig rig(kLimiter, 44100.0f, {{2, 0.0f}});
    EXPECT_EQ(rig.text(0), "+0.0 dB");
    EXPECT_EQ(rig.text(2), "+0.0 dB");
    // Below the limit: twice the input at the output gain e^(-0.6974).
    const Frames quiet = noise(4096, 0.2f, 1);
    Frames f = quiet;
    rig.run(f);
    const float gain = 2.0f * std::exp(-0.6974f);
    for (size_t i = 0; i < f.size(); ++i)
        ASSERT_NEAR(f[i], gain * quiet[i], 1e-6f) << i;
    // Driven above 1 the level is held: a full-scale constant comes out at
    // the output gain once the envelope has caught it.
    Frames loud = constant(4096, 1.0f);
    rig.run(loud);
    EXPECT_NEAR(loud.back(), std::exp(-0.6974f), 1e-3f);
}

TEST(PlexaDynamicsEffectTest, CompressorAtRatioZeroNeverCompresses)
{
    EffectRig flat(kCompressor, 44100.0f, {{3, 0.0f}, {2, 0.0f}, {4, 1.0f}});
    EXPECT_EQ(flat.text(3), "1.0 : 1");
    const Frames input = noise(8192, 1.0f, 2);
    Frames f = input;
    flat.run(f);
    const float output = std::exp(4.6f * 0.5f - 2.3f);
    for (size_t i = 0; i < f.size(); ++i)
        ASSERT_FLOAT_EQ(f[i], output * input[i]) << i;
    // At Ratio 1 the same noise is pulled down towards the threshold
    // (-30 dB at Thresh 0).
    EffectRig squeezing(kCompressor, 44100.0f, {{3, 1.0f}, {2, 0.0f}, {4, 1.0f}});
    Frames g = input;
    squeezing.run(g);
    EXPECT_LT(energy(channel(g, 0), 4096, 8192), 0.05 * energy(channel(input, 0), 4096, 8192));
}

TEST(PlexaDynamicsEffectTest, CompressorOutputRisesWithItsInputAtEveryRatioAsSteeplyAsItsTextSays)
{
    // A 1 kHz sine at levels from 24 dB below to 18 dB above the threshold
    // (Thresh 0.5: e^-1.2), each through a fresh compressor; the output's
    // level once the detector has settled. Its ratio text names how many
    // dB the input rises for each the output does over the 12 dB above the
    // threshold.
    const double threshold = std::exp(-1.2);
    for (float ratio : {0.0f, 0.25f, 0.5f, 0.75f, 0.9f, 0.95f, 1.0f}) {
        double before = -1e9;
        double at[2] = {};
        std::string text;
        for (int db = -24; db <= 18; db += 3) {
            EffectRig rig(kCompressor, 48000.0f, {{3, ratio}});
            text = rig.text(3);
            const float peak = float(threshold * std::pow(10.0, db / 20.0));
            Frames f(size_t(2 * 14400));
            for (size_t i = 0; i < f.size(); ++i)
                f[i] = peak * float(std::sin(2.0 * M_PI * 1000.0 * double(i / 2) / 48000.0));
            rig.run(f);
            const double level = 10.0 * std::log10(energy(channel(f, 0), 9600, 14400));
            EXPECT_GT(level, before + 0.01) << "Ratio " << ratio << " (" << text << ") at " << db << " dB";
            before = level;
            if (db == 0)
                at[0] = level;
            if (db == 12)
                at[1] = level;
        }
        const double measured = 12.0 / (at[1] - at[0]);
        EXPECT_NEAR(measured, std::atof(text.c_str()), 0.1 * measured) << "Ratio " << ratio << " shows " << text;
    }
}

TEST(PlexaDynamicsEffectTest, MaximizerAtLookAheadZeroDelaysAnImpulseBySevenFrames)
{
    EffectRig rig(kMaximizer, 44100.0f, {{3, 0.0f}});
    EXPECT_EQ(rig.as<FX_Maximizer>().delay(), 7);
    EXPECT_EQ(rig.text(3), "0.0 ms");
    EXPECT_EQ(rig.name(1), "Sync");
    Frames f = click(64, 0.01f, -0.01f);
    rig.run(f);
    const float drive = std::exp(3.45f * 0.5f);
    for (int i = 0; i < 64; ++i) {
        const float expected = i == 7 ? 0.01f * drive : 0.0f;
        ASSERT_NEAR(f[size_t(2 * i)], expected, 1e-6f) << i;
        ASSERT_NEAR(f[size_t(2 * i + 1)], -expected, 1e-6f) << i;
    }
    // At the default 5 ms look-ahead a full-scale step, driven 17 dB, is
    // held at the output level (-10 dB).
    EffectRig held(kMaximizer, 44100.0f);
    Frames step = constant(8192, 1.0f);
    held.run(step);
    float peak = 0.0f;
    for (float x : step)
        peak = std::max(peak, std::fabs(x));
    EXPECT_LE(peak, 2.0f * std::exp(2.3f * -0.5f) + 1e-4f);
    EXPECT_GT(peak, 0.6f);
}

TEST(PlexaDynamicsEffectTest, MaximizerStillLimitsAfterItsLookAheadShortens)
{
    // 50 frames into a 110-frame segment (Look-Ahead 1), the segment
    // becomes 1 frame: the count must start again, not run on past it.
    EffectRig rig(kMaximizer, 44100.0f, {{3, 1.0f}});
    Frames quiet(2 * 50, 0.0f);
    rig.run(quiet);
    rig.fx->setParam(3, 0.0f);
    Frames loud = constant(4096, 1.0f);
    rig.run(loud);
    const float output = 2.0f * std::exp(2.3f * -0.5f);
    EXPECT_NEAR(loud.back(), output, 1e-3f);
}

TEST(PlexaDynamicsEffectTest, GateStaysOpenFiftyMillisecondsAfterTheLevelFalls)
{
    // Threshold -20 dB (0.1), Range 1: closed means silent.
    EffectRig rig(kGate, 44100.0f, {{3, 1.0f}});
    const int loud = 8820;
    const int quiet = 8820;
    Frames f = constant(loud + quiet, 0.5f);
    std::fill(f.begin() + 2 * loud, f.end(), 0.001f);
    rig.run(f, 441);
    const std::vector<float> out = channel(f, 0);
    const float open = std::exp(4.6f * 0.5f - 2.3f);
    ASSERT_NEAR(out[size_t(loud - 1)], 0.5f * open, 1e-4f);
    // Open for the level's fall below 0.07 and then 2205 frames (50 ms).
    for (int i = loud; i < loud + 2205; ++i)
        ASSERT_NEAR(out[size_t(i)], 0.001f * open, 1e-6f) << i - loud;
    EXPECT_LT(std::fabs(out.back()), 1e-6f);
}

TEST(PlexaDynamicsEffectTest, MultibandAtLoHiZeroPassesNoHighBand)
{
    auto levelOf = [](float loHi, float hz) {
        EffectRig rig(kMultiband, 44100.0f, {{3, loHi}, {4, 0.0f}, {2, 0.0f}});
        Frames f(2 * 8192);
        for (int i = 0; i < 8192; ++i)
            f[size_t(2 * i)] = f[size_t(2 * i + 1)] = 0.1f * std::sin(6.2831853f * hz * float(i) / 44100.0f);
        rig.run(f);
        return energy(channel(f, 0), 4096, 8192);
    };
    EXPECT_LT(levelOf(0.0f, 12000.0f), 1e-4 * levelOf(1.0f, 12000.0f));
    EXPECT_LT(levelOf(1.0f, 20.0f), 1e-2 * levelOf(0.0f, 20.0f));
    EffectRig rig(kMultiband, 44100.0f, {{3, 0.25f}});
    EXPECT_EQ(rig.text(3), "75 : 25");
    EXPECT_EQ(rig.name(-1), "Multiband Comp");
}

} // namespace
