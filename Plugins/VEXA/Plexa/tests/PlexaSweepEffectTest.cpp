// The choruses, flangers, phasers and stereo effects, measured: how fast
// their LFOs run, where their taps and coefficients sweep, what a neutral
// setting returns, and how the gains and the scanner move on a sine.
#include "PlexaEffectRig.h"

#include "effects/FXChoruses.h"
#include "effects/FXFlangers.h"
#include "effects/FXStereo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace plexasweeptest {

using namespace plexafxtest;

/// `frames` frames of a sine of `hz` at `rate` on both channels.
Frames sine(int frames, float hz, float rate, float amplitude = 0.5f)
{
    Frames f(size_t(2 * frames));
    for (int i = 0; i < frames; ++i)
        f[size_t(2 * i)] = f[size_t(2 * i + 1)] = amplitude * float(std::sin(2.0 * M_PI * hz * i / rate));
    return f;
}

TEST(PlexaSweepTest, ChorusLfoAdvancesOncePerUpdateAtTheRatesFrequency)
{
    // Rate 0.5 is 1 Hz: 677.298828125 / 44100 radians per 256 frames, the
    // first update on the first frame.
    EffectRig rig(20);
    const auto& chorus = rig.as<FX_Chorus>();
    const float step = 677.298828125f / 44100.0f;
    Frames f = noise(256, 0.5f, 1);
    rig.run(f, 256);
    EXPECT_FLOAT_EQ(chorus.leftPhase(), step);
    Frames g = noise(512, 0.5f, 2);
    rig.run(g, 100); // blocks that do not meet the period
    EXPECT_NEAR(chorus.leftPhase(), 3.0f * step, 1e-6f);
    // Parameter 1, nameless, sets the rate from its own value: 1.0 is 20 Hz.
    // The text stays Rate's own: its LFO at 0.42 of 1 Hz, a cycle of 2.37 s.
    rig.fx->setParam(1, 1.0f);
    EXPECT_EQ(rig.text(2), "2.37 s");
    const float before = chorus.leftPhase();
    Frames h = noise(256, 0.5f, 3);
    rig.run(h, 256);
    EXPECT_NEAR(chorus.leftPhase() - before, 20.0f * step, 1e-5f);
}

/// How often a second what a 500 Hz sine shows of a sweep moves: its
/// phase (`phase`) or its level, tracked over whole cycles of the sine (2 ms
/// at 48 kHz), timed by the track's rises through its mean between the
/// first and the last.
double sweepHz(const std::vector<float>& x, bool phase)
{
    const int window = 96;
    std::vector<double> track;
    double previous = 0.0;
    double turns = 0.0;
    for (size_t from = 0; from + window <= x.size(); from += window) {
        double re = 0.0, im = 0.0;
        for (int i = 0; i < window; ++i) {
            const double a = 2.0 * M_PI * 500.0 * double(from + size_t(i)) / 48000.0;
            re += double(x[from + size_t(i)]) * std::cos(a);
            im += double(x[from + size_t(i)]) * std::sin(a);
        }
        if (phase) {
            double p = std::atan2(im, re);
            if (!track.empty()) {
                while (p + turns - previous > M_PI)
                    turns -= 2.0 * M_PI;
                while (p + turns - previous < -M_PI)
                    turns += 2.0 * M_PI;
            }
            previous = p + turns;
            track.push_back(previous);
        } else {
            track.push_back(std::hypot(re, im));
        }
    }
    double mean = 0.0;
    for (double v : track)
        mean += v / double(track.size());
    double first = -1.0, last = -1.0;
    int rises = 0;
    for (size_t i = 1; i < track.size(); ++i) {
        if (track[i - 1] < mean && track[i] >= mean) {
            const double at = double(i - 1) + (mean - track[i - 1]) / (track[i] - track[i - 1]);
            if (first < 0.0)
                first = at;
            else
                ++rises;
            last = at;
        }
    }
    return rises > 0 ? double(rises) / ((last - first) * window / 48000.0) : 0.0;
}

TEST(PlexaSweepTest, EveryChorusSweepsAtTheRateItsTextShows)
{
    // Depth low enough that the sine's phase moves less than half a cycle.
    // The sine sweeps or the two taps beat: Chorus and Chorus + Reverb
    // move its phase once a cycle; Quad and Space Chorus read two taps
    // moving against each other, whose sum swells twice a cycle.
    struct Case
    {
        int code;
        bool phase;
        double swellsPerCycle;
        std::vector<std::pair<int, float>> values;
    };
    const Case cases[] = {
        {20, true, 1.0, {{0, 1.0f}, {3, 0.3f}}},
        {19, true, 1.0, {{0, 1.0f}, {3, 0.3f}, {4, 0.0f}}},
        {21, false, 2.0, {{0, 1.0f}, {3, 0.2f}}},
        {22, false, 2.0, {{0, 1.0f}, {3, 0.2f}}},
    };
    for (const Case& c : cases) {
        for (float rate : {0.5f, 0.75f}) {
            auto values = c.values;
            values.push_back({2, rate});
            EffectRig rig(c.code, 48000.0f, values);
            const std::string text = rig.text(2);
            const double value = std::atof(text.c_str());
            const double shown = text.find("Hz") != std::string::npos ? value : 1.0 / value;
            Frames f = sine(24 * 48000, 500.0f, 48000.0f);
            rig.run(f);
            const double hz = sweepHz(channel(f, 0), c.phase) / c.swellsPerCycle;
            EXPECT_NEAR(hz, shown, 0.05 * shown) << rig.name(-1) << " at Rate " << rate << " shows " << text;
        }
    }
}

TEST(PlexaSweepTest, SpaceChorusAtMixZeroReturnsTheDryInputOnceItsGainsHaveGlided)
{
    EffectRig rig(22, 44100.0f, {{0, 0.0f}});
    const auto& chorus = rig.as<FX_SpaceChorus>();
    Frames warm = noise(20000, 0.5f, 4);
    rig.run(warm);
    EXPECT_EQ(chorus.wetGain(), 0.0f);
    EXPECT_EQ(chorus.dryGain(), 1.0f);
    const Frames in = noise(4096, 0.5f, 5);
    Frames out = in;
    rig.run(out);
    EXPECT_EQ(out, in);
}

TEST(PlexaSweepTest, ChorusPlusReverbAtChoRevZeroLeavesTheReverbsMixAtZero)
{
    EffectRig rig(19, 44100.0f, {{0, 0.8f}, {4, 0.0f}});
    const auto& effect = rig.as<FX_ChoRev>();
    EXPECT_EQ(effect.reverb().getParam(0), 0.0f);
    EXPECT_FLOAT_EQ(effect.chorusAmount(), 0.8f);
    rig.fx->setParam(4, 0.5f);
    EXPECT_FLOAT_EQ(effect.reverb().getParam(0), 0.4f);
    EXPECT_FLOAT_EQ(effect.chorusAmount(), 0.75f * 0.8f);
    // The reverb parameters pass through: Rev Time is the Hall's Time.
    rig.fx->setParam(5, 0.3f);
    EXPECT_FLOAT_EQ(effect.reverb().getParam(2), 0.3f);
    EXPECT_EQ(rig.name(-1), "Cho+Rev");
}

TEST(PlexaSweepTest, QuadChorusToneAtTheMiddleTakesTheLowPass)
{
    EffectRig rig(21, 44100.0f, {{5, 0.5f}});
    EXPECT_FALSE(rig.as<FX_QuadChorus>().feedsHighs());
    EXPECT_FLOAT_EQ(rig.as<FX_QuadChorus>().toneCoefficient(), 44000.0f / 44100.0f);
    EXPECT_EQ(rig.text(5), "0 %");
    rig.fx->setParam(5, 0.75f);
    EXPECT_TRUE(rig.as<FX_QuadChorus>().feedsHighs());
}

TEST(PlexaSweepTest, PhaserSweepsItsCoefficientBetweenCentreAndCentrePlusDepth)
{
    // Centre 0.5, Depth 0.5: C = (14.75³ + 500) / 44100 - 1, D = 80² / 44100.
    EffectRig rig(40);
    const auto& phaser = rig.as<FX_Phaser>();
    float low[2] = {1.0f, 1.0f}, high[2] = {-1.0f, -1.0f};
    Frames f = noise(88192, 0.5f, 6); // two turns of the 1 Hz sweep
    for (int done = 0; done < 88192; done += 32) {
        uint8_t silent = 0;
        rig.fx->process(f.data() + 2 * done, 32, 0.0, &silent); // whole blocks: the length is a multiple
        for (int c = 0; c < 2; ++c) {
            low[c] = std::min(low[c], phaser.coefficient(c));
            high[c] = std::max(high[c], phaser.coefficient(c));
        }
    }
    for (int c = 0; c < 2; ++c) {
        EXPECT_NEAR(low[c], -0.9159f, 0.001f) << c;
        EXPECT_NEAR(high[c], -0.7708f, 0.001f) << c;
    }
}

TEST(PlexaSweepTest, PhaserStereoHalfPutsTheRightSweepHalfATurnAway)
{
    // Stereo 0.5 (180°) offsets the right LFO by 1 of its -1..1: where the
    // left coefficient is lowest the right one is highest.
    EffectRig rig(40);
    const auto& phaser = rig.as<FX_Phaser>();
    EXPECT_EQ(rig.text(5), "180°");
    Frames f = noise(44128, 0.5f, 7);
    float atLeftLowest = 0.0f, lowest = 1.0f;
    for (int done = 0; done < 44128; done += 32) {
        uint8_t silent = 0;
        rig.fx->process(f.data() + 2 * done, 32, 0.0, &silent); // whole blocks: the length is a multiple
        if (phaser.coefficient(0) < lowest) {
            lowest = phaser.coefficient(0);
            atLeftLowest = phaser.coefficient(1);
        }
    }
    EXPECT_NEAR(atLeftLowest, -0.7708f, 0.01f);
}

TEST(PlexaSweepTest, FlangerWithoutPreDelayFoldsTheSineAndNeverReadsANegativeDelay)
{
    // Pre Del 0, Depth 0.5: the target |sin| A, A = 0.006 sr. Folded, the
    // delay lies above A/2 for two thirds of the turn; cut at 0 it would
    // for one third.
    EffectRig rig(30, 44100.0f, {{5, 0.0f}});
    const auto& flanger = rig.as<FX_Flanger>();
    const float a = 0.006f * 44100.0f;
    Frames f = noise(44100, 0.5f, 8);
    int above = 0, updates = 0;
    float least = 1e9f, most = 0.0f;
    for (int done = 0; done < 44100; done += 256) {
        uint8_t silent = 0;
        rig.fx->process(f.data() + 2 * done, std::min(256, 44100 - done), 0.0, &silent);
        const float d = flanger.tapDelay();
        least = std::min(least, d);
        most = std::max(most, d);
        above += d > 0.5f * a;
        ++updates;
    }
    EXPECT_GE(least, 0.0f);
    EXPECT_LE(most, a + 1.0f);
    EXPECT_GT(double(above) / updates, 0.6);
}

TEST(PlexaSweepTest, StepFlangerWithoutStepDepthNeverSteps)
{
    EffectRig rig(31, 44100.0f, {{6, 1.0f}, {7, 0.0f}}); // 20 steps a second, none deep
    const auto& flanger = rig.as<FX_StepFlange>();
    Frames f = noise(22050, 0.5f, 9);
    for (int done = 0; done < 22050; done += 64) {
        uint8_t silent = 0;
        rig.fx->process(f.data() + 2 * done, std::min(64, 22050 - done), 0.0, &silent);
        ASSERT_EQ(flanger.stepOffset(), 0) << done;
    }
    // With depth the steps move the tap.
    rig.fx->setParam(7, 1.0f);
    int moved = 0;
    Frames g = noise(22050, 0.5f, 10);
    for (int done = 0; done < 22050; done += 64) {
        uint8_t silent = 0;
        rig.fx->process(g.data() + 2 * done, std::min(64, 22050 - done), 0.0, &silent);
        moved += flanger.stepOffset() != 0;
    }
    EXPECT_GT(moved, 0);
}

TEST(PlexaSweepTest, StepFlangerInSyncTakesItsStepPhaseFromTheSongPosition)
{
    // Step Rate 1/3: "1/4", one step a beat; its free frequency 400^(-1/6) Hz.
    EffectRig rig(31, 44100.0f, {{1, 1.0f}, {6, 1.0f / 3.0f}});
    EXPECT_EQ(rig.text(6), "1/4");
    const auto& flanger = rig.as<FX_StepFlange>();
    const float perUpdate = 64.0f * std::pow(400.0f, -1.0f / 6.0f) / 44100.0f;
    Frames f = noise(64, 0.5f, 11);
    uint8_t silent = 0;
    rig.fx->process(f.data(), 64, 2.25, &silent);
    EXPECT_NEAR(flanger.stepPhase(), 0.25f + perUpdate, 1e-5f);
    rig.fx->process(f.data(), 64, 7.5, &silent);
    EXPECT_NEAR(flanger.stepPhase(), 0.5f + perUpdate, 1e-5f);
    rig.fx->setParam(1, 0.0f);
    EXPECT_EQ(rig.text(6), "0.37 Hz");
}

TEST(PlexaSweepTest, PanTremoloAtHalfAPhaseMovesTheChannelsInOpposition)
{
    // Mix 1, Rate 0.75 (4.47 Hz), two seconds of a 1 kHz sine; the place of
    // the sound between the sides, (l - r) / (l + r) of each 256 frames'
    // levels: at 180° it swings from one side to the other, at 0° it stays
    // in the middle while the level moves.
    for (const auto& [phase, panning] : {std::pair<float, bool>{0.5f, true}, {0.0f, false}}) {
        EffectRig rig(50, 44100.0f, {{0, 1.0f}, {2, 0.75f}, {3, phase}});
        Frames f = sine(2 * 44100, 1000.0f, 44100.0f);
        rig.run(f, 256);
        const auto left = channel(f, 0), right = channel(f, 1);
        double lowest = 1.0, highest = -1.0, quietest = 1e9, loudest = 0.0;
        for (int from = 4 * 256; from + 256 <= int(left.size()); from += 256) {
            const double l = std::sqrt(energy(left, from, from + 256));
            const double r = std::sqrt(energy(right, from, from + 256));
            const double place = (l - r) / (l + r + 1e-12);
            lowest = std::min(lowest, place);
            highest = std::max(highest, place);
            quietest = std::min(quietest, l + r);
            loudest = std::max(loudest, l + r);
        }
        if (panning) {
            EXPECT_LT(lowest, -0.8) << rig.text(3);
            EXPECT_GT(highest, 0.8) << rig.text(3);
        } else {
            EXPECT_LT(std::max(highest, -lowest), 1e-6) << rig.text(3);
            EXPECT_LT(quietest, 0.3 * loudest);
        }
    }
    // Mix 0 leaves both gains at 1.
    EffectRig still(50, 44100.0f, {{0, 0.0f}});
    Frames f = sine(4096, 1000.0f, 44100.0f);
    const Frames in = f;
    still.run(f, 256);
    EXPECT_EQ(f, in);
}

TEST(PlexaSweepTest, StereoWidthAtItsNeutralSettingsReturnsTheInputAndSwapExchangesTheSides)
{
    const std::vector<std::pair<int, float>> neutral = {{0, 0.5f}, {2, 0.0f}, {3, 0.5f},
                                                        {4, 0.5f}, {5, 0.5f}, {6, 0.5f}};
    const Frames in = noise(4096, 0.5f, 12);
    for (const auto& [mode, swapped] : {std::pair<float, bool>{0.0f, false}, {0.3f, true}}) {
        auto values = neutral;
        values.push_back({7, mode});
        EffectRig rig(51, 44100.0f, values);
        EXPECT_EQ(rig.text(7), swapped ? "Swap" : "Adjust");
        Frames out = in;
        rig.run(out);
        // Output 0.5 is a gain of e^(2.77588 × 0.5 - 2.07944), 0.5008.
        for (size_t i = 0; i < in.size(); i += 2) {
            const float left = in[swapped ? i + 1 : i], right = in[swapped ? i : i + 1];
            ASSERT_NEAR(out[i], left, 2e-3f * std::fabs(left) + 1e-6f) << i;
            ASSERT_NEAR(out[i + 1], right, 2e-3f * std::fabs(right) + 1e-6f) << i;
        }
    }
}

TEST(PlexaSweepTest, StereoEnhancerWithoutStagesUsesOneAndTrimsBothSidesEvenlyAtTheMiddle)
{
    EffectRig rig(52, 44100.0f, {{5, 0.0f}, {6, 0.5f}});
    EXPECT_EQ(rig.as<FX_StereoEnh>().stageCount(), 1);
    EXPECT_EQ(rig.text(5), "1");
    EXPECT_EQ(rig.text(6), "0");
    // One all-pass stage keeps the level of a sine on each side.
    Frames f = sine(44100, 500.0f, 44100.0f);
    rig.run(f);
    for (int c = 0; c < 2; ++c) {
        const auto x = channel(f, c);
        EXPECT_NEAR(std::sqrt(energy(x, 22050, 44100) / 22050.0), 0.5 / std::sqrt(2.0), 0.005) << c;
    }
}

TEST(PlexaSweepTest, ScannerVibratoFadesOutBeforeItChangesRowsAndBackInAfter)
{
    EffectRig rig(54, 44100.0f, {{0, 0.0f}}); // "V3"
    const auto& scanner = rig.as<FX_ScannerVib>();
    EXPECT_EQ(rig.text(0), "V3");
    Frames f = sine(44100, 300.0f, 44100.0f);
    rig.run(f, 64);
    EXPECT_EQ(scanner.activeMode(), -3);
    EXPECT_EQ(scanner.outputWeight(), 1.0f);

    rig.fx->setParam(0, 0.6f);
    EXPECT_EQ(rig.text(0), "C1");
    float before = scanner.outputWeight();
    bool switched = false;
    Frames g = sine(88192, 300.0f, 44100.0f);
    for (int done = 0; done < 88192; done += 64) {
        uint8_t silent = 0;
        rig.fx->process(g.data() + 2 * done, 64, 0.0, &silent);
        if (!switched && scanner.activeMode() == 1) {
            switched = true;
            EXPECT_LT(before, 0.01f) << done;
        }
        if (!switched) {
            EXPECT_EQ(scanner.activeMode(), -3);
        }
        before = scanner.outputWeight();
    }
    EXPECT_TRUE(switched);
    EXPECT_EQ(scanner.outputWeight(), 1.0f);

    // OFF fades the processing out and then passes the input as it is.
    rig.fx->setParam(0, 0.5f);
    EXPECT_EQ(rig.text(0), "OFF");
    Frames h = sine(44100, 300.0f, 44100.0f);
    rig.run(h, 64);
    const Frames in = sine(1024, 300.0f, 44100.0f);
    Frames out = in;
    rig.run(out, 64);
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_NEAR(out[i], in[i], 1e-6f) << i;
}

} // namespace plexasweeptest
