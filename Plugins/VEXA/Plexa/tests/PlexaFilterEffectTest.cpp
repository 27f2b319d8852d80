// The filter effects: the Vintage Filter's ladder and texts, the Wah
// Pedal's pedal position and the TalkBox's vowel table.

#include "PlexaEffectRig.h"

#include "effects/FXFilters.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace plexafxtest;

constexpr int kVintageFilter = 70;
constexpr int kWah = 71;
constexpr int kTalkBox = 72;

/// A sine of `hz` on both channels.
Frames sine(int frames, float hz, float amplitude = 0.25f, float rate = 44100.0f)
{
    Frames f(size_t(2 * frames));
    for (int i = 0; i < frames; ++i)
        f[size_t(2 * i)] = f[size_t(2 * i + 1)] = amplitude * std::sin(6.2831853f * hz * float(i) / rate);
    return f;
}

TEST(PlexaFilterEffectTest, VintageFilterTexts)
{
    EffectRig rig(kVintageFilter);
    struct Row
    {
        int index;
        float value;
        const char* text;
    };
    const Row rows[] = {
        {4, 0.0f, "LP24"},       {4, 0.5f, "LP12"},     {4, 0.55f, "LP6 "},    {4, 0.67f, "LP6 "},
        {4, 0.68f, "BP12"},      {4, 1.0f, "HP12"},     {2, 0.0f, "30.8 Hz"},  {2, 1.0f, "30.54 kHz"},
        {6, 0.0f, "S&H 100%"},   {6, 1.0f, "Sine 100%"}, {8, 0.25f, "A-R"},    {8, 1.0f, "LFO+Env"},
        {11, 0.5f, "Mono"},      {11, 0.51f, "Stereo"}, {7, 0.75f, "50 %"},    {5, 1.0f, "200.00 Hz"},
    };
    for (const Row& row : rows) {
        rig.fx->setParam(row.index, row.value);
        EXPECT_EQ(rig.text(row.index), row.text) << row.index << " at " << row.value;
    }
    EXPECT_EQ(rig.name(-1), "Vintage Filter");
}

TEST(PlexaFilterEffectTest, VintageFilterLowPassPassesTheLowSineAndDampsTheHighOne)
{
    // LP24 at about 140 Hz in stereo, no LFO and no envelope, all wet.
    const std::vector<std::pair<int, float>> values = {{0, 1.0f}, {2, 0.25f}, {3, 0.0f}, {4, 0.0f},
                                                       {6, 0.5f}, {7, 0.5f},  {11, 1.0f}};
    auto levelOf = [&](float hz) {
        EffectRig rig(kVintageFilter, 44100.0f, values);
        Frames f = sine(44100, hz);
        rig.run(f);
        return std::sqrt(energy(channel(f, 0), 22050, 44100) / 22050.0);
    };
    const double low = levelOf(50.0f);
    const double high = levelOf(3000.0f);
    // Input RMS 0.177, the wet path at unity: the low sine passes.
    EXPECT_NEAR(low, 0.177, 0.03);
    EXPECT_LT(high, low * 1e-3);
}

TEST(PlexaFilterEffectTest, VintageFilterInMonoHearsTheRightInputOnlyInTheDryPart)
{
    // No envelope depth: the right input's energy moves nothing.
    const std::vector<std::pair<int, float>> values = {{7, 0.5f}, {6, 0.5f}, {11, 0.0f}};
    EffectRig a(kVintageFilter, 44100.0f, values);
    EffectRig b(kVintageFilter, 44100.0f, values);
    Frames fa = noise(8192, 0.5f, 1);
    Frames fb = fa;
    const Frames other = noise(8192, 0.5f, 2);
    for (size_t i = 1; i < fb.size(); i += 2)
        fb[i] = other[i];
    const Frames inB = fb;
    const Frames inA = fa;
    a.run(fa);
    b.run(fb);
    EXPECT_EQ(channel(fa, 0), channel(fb, 0));
    const float dry = 1.0f - a.fx->getParam(0);  // 4 × (0.25 - Mix/4)
    for (size_t i = 1; i < fa.size(); i += 2)
        ASSERT_NEAR(fa[i] - fb[i], dry * (inA[i] - inB[i]), 1e-5f) << i;
}

TEST(PlexaFilterEffectTest, PedalWahIgnoresRateDepthTrackingAndTheLfo)
{
    const Frames input = noise(22050, 0.5f, 3);
    Frames reference = input;
    EffectRig plain(kWah, 44100.0f, {{5, 0.5f}, {4, 0.6f}});
    EXPECT_EQ(plain.text(5), "Pedal Wah");
    plain.run(reference);
    EXPECT_NE(reference, input);
    for (const auto& change : std::vector<std::pair<int, float>>{{2, 1.0f}, {3, 1.0f}, {7, 0.0f}, {1, 1.0f}}) {
        EffectRig moved(kWah, 44100.0f, {{5, 0.5f}, {4, 0.6f}, change});
        Frames f = input;
        moved.run(f, 512, 3.25);
        EXPECT_EQ(f, reference) << change.first;
    }
}

TEST(PlexaFilterEffectTest, PedalPositionSetsTheWahsResonance)
{
    // The pedal moves the band from about 270 Hz (coefficient 1700/sr, up)
    // to 2.4 kHz (14900/sr, down): a 270 Hz sine rings louder with the
    // pedal up, a 2.4 kHz one with the pedal down.
    auto levelAt = [](float pedal, float hz) {
        EffectRig rig(kWah, 44100.0f, {{0, 1.0f}, {5, 0.5f}, {4, pedal}, {6, 1.0f}});
        Frames f = sine(44100, hz, 0.05f);
        rig.run(f);
        return energy(channel(f, 0), 22050, 44100);
    };
    EXPECT_GT(levelAt(0.0f, 270.0f), 4.0 * levelAt(1.0f, 270.0f));
    EXPECT_GT(levelAt(1.0f, 2370.0f), 4.0 * levelAt(0.0f, 2370.0f));
}

TEST(PlexaFilterEffectTest, TalkBoxVowelOneSitsBetweenTheLastEntriesAndShowsOH)
{
    EffectRig rig(kTalkBox, 44100.0f, {{4, 1.0f}, {3, 0.5f}, {5, 0.5f}});
    EXPECT_EQ(rig.text(4), "OH");
    Frames f = noise(1024, 0.5f, 4);
    rig.run(f);
    EXPECT_FLOAT_EQ(rig.as<FX_TalkBox>().tablePosition(), 16.0f);
    rig.fx->setParam(4, 0.0f);
    EXPECT_EQ(rig.text(4), "OO");
    EXPECT_EQ(rig.text(3), "+0 %");
}

} // namespace
