// Modulate L/R: the left channel speaking through the right one.

#include "PlexaEffectRig.h"

#include "effects/FXModLR.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

using namespace plexafxtest;

constexpr int kModulate = 110;

/// Mode values: int(3.9 x) = 0..3.
constexpr float kRing = 0.0f;
constexpr float kDuck = 0.55f;
constexpr float kVocoder = 1.0f;

bool allZero(const float* memory)
{
    return std::all_of(memory, memory + FX_Mod_L_R::VocoderFloats, [](float v) { return v == 0.0f; });
}

TEST(PlexaModulateTest, EnvDuckWithASilentLeftPassesTheRightAtMixTimesFour)
{
    // Thru "Left": the dry part is the silent left, so only the wet part
    // reaches the right output.
    EffectRig rig(kModulate, 44100.0f, {{2, kDuck}, {5, 0.0f}});
    EXPECT_EQ(rig.text(2), "Env Duck");
    EXPECT_EQ(rig.text(5), "Left");
    Frames f = noise(8192, 0.5f, 1);
    for (size_t i = 0; i < f.size(); i += 2)
        f[i] = 0.0f;
    const Frames input = f;
    rig.run(f);
    for (size_t i = 2 * 6000; i < f.size(); i += 2) {
        ASSERT_NEAR(f[i + 1], 0.5f * 4.0f * input[i + 1], 1e-3f) << i / 2;
        ASSERT_EQ(f[i], f[i + 1]);
    }
    // A left at 2 / Drive (Drive 0 dB at 0.5: 10 times) ducks it away,
    // at the release's pace (a tenth of the attack's): only the left's dry
    // part (1 - Mix², 0.75) remains.
    Frames loud = noise(32768, 0.5f, 2);
    for (size_t i = 0; i < loud.size(); i += 2)
        loud[i] = 0.2f;
    rig.run(loud);
    for (size_t i = 2 * 28000; i < loud.size(); i += 2)
        ASSERT_NEAR(loud[i + 1], 0.75f * 0.2f, 1e-4f) << i / 2;
}

TEST(PlexaModulateTest, VocoderAtMixZeroIsDry)
{
    EffectRig rig(kModulate, 44100.0f, {{2, kVocoder}, {0, 0.0f}});
    EXPECT_EQ(rig.text(2), "Vocoder");
    const Frames input = noise(4096, 0.5f, 3);
    Frames f = input;
    rig.run(f);
    EXPECT_EQ(f, input);
}

TEST(PlexaModulateTest, TheVocoderMakesTheCarrierSpeakTheModulatorsBands)
{
    // A low left (200 Hz) and a broad right: the vocoded output carries
    // far more energy with the modulator present than without.
    auto vocoded = [](float leftLevel) {
        EffectRig rig(kModulate, 44100.0f, {{2, kVocoder}, {0, 1.0f}, {5, 0.0f}});
        Frames f = noise(16384, 0.5f, 4);
        for (int i = 0; i < 16384; ++i)
            f[size_t(2 * i)] = leftLevel * std::sin(6.2831853f * 200.0f * float(i) / 44100.0f);
        rig.run(f);
        return energy(channel(f, 1), 8192, 16384);
    };
    EXPECT_GT(vocoded(0.5f), 100.0 * vocoded(0.0f) + 1e-6);
}

TEST(PlexaModulateTest, SwitchingIntoTheVocoderClearsItsMemory)
{
    EffectRig rig(kModulate, 44100.0f, {{2, kVocoder}});
    Frames f = noise(2048, 0.5f, 5);
    rig.run(f);
    const auto& effect = rig.as<FX_Mod_L_R>();
    EXPECT_FALSE(allZero(effect.vocoderMemory()));
    // Another mode keeps the memory; back in the vocoder it starts clean.
    rig.fx->setParam(2, kRing);
    Frames g = noise(512, 0.5f, 6);
    rig.run(g);
    EXPECT_FALSE(allZero(effect.vocoderMemory()));
    rig.fx->setParam(2, kVocoder);
    Frames quiet(2 * 512, 0.0f);
    rig.run(quiet);
    EXPECT_TRUE(allZero(effect.vocoderMemory()));
}

TEST(PlexaModulateTest, RingModulationMultipliesTheRightByTheSmoothedLeft)
{
    // Smooth 0: the follower tracks the left almost at once.
    EffectRig rig(kModulate, 44100.0f, {{2, kRing}, {3, 0.0f}, {0, 1.0f}});
    Frames f(2 * 256);
    for (int i = 0; i < 256; ++i) {
        f[size_t(2 * i)] = 0.5f;
        f[size_t(2 * i + 1)] = i % 2 ? 0.25f : -0.25f;
    }
    rig.run(f);
    // Mix 1 leaves no dry part; Drive 0 dB is 10 times.
    EXPECT_NEAR(f[2 * 255 + 1], 0.25f * 10.0f * 0.5f, 1e-4f);
    EXPECT_EQ(rig.text(4), "+0.0 dB");
    EXPECT_EQ(rig.name(-1), "Modulate L->R");
}

} // namespace
