// The equalizer effects: neutral settings pass the input, a Parametric EQ
// band and the Hi/Lo Filter's low cut measured with sines, and the texts.

#include "PlexaEffectRig.h"

#include "effects/FXEqualizers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>

namespace {

using namespace plexafxtest;

constexpr int kShelf = 80;
constexpr int kPara = 81;
constexpr int kHiLo = 82;
constexpr int kEnhancer = 85;

// Interleaved stereo with the same sample on both sides, starting at phase zero, so a run of n
// frames holds 2n floats.
Frames sine(int frames, double hz, float amplitude = 0.25f, double rate = 44100.0)
{
    Frames f(size_t(2 * frames));
    for (int i = 0; i < frames; ++i)
        f[size_t(2 * i)] = f[size_t(2 * i + 1)] = amplitude * float(std::sin(6.283185307 * hz * i / rate));
    return f;
}

/// The gain (dB) of the left channel for a sine of `hz`, once settled.
double gainAt(EffectRig& rig, double hz)
{
    const int frames = 16384;
    Frames f = sine(frames, hz);
    const Frames in = f;
    rig.run(f);
    // Only the second half of the run is compared, 8192 frames or about 186 ms at 44.1 kHz, so the
    // filter's start-up and whatever an earlier call on the same rig left ringing stay out of the
    // result. The factor is 10, not 20, because the ratio is one of energies.
    const double out = energy(channel(f, 0), frames / 2, frames);
    const double ref = energy(channel(in, 0), frames / 2, frames);
    return 10.0 * std::log10(out / ref);
}

TEST(PlexaEqualizerEffectTest, NeutralSettingsPassTheInput)
{
    struct Case
    {
        int code;
        std::vector<std::pair<int, float>> values;
    };
    const Case cases[] = {
        {kShelf, {}},
        {kPara, {{5, 0.5f}}},
        {kEnhancer, {{0, 0.0f}, {3, 0.0f}}},
    };
    for (const Case& c : cases) {
        // A fresh rig for each case, so no filter state passes from one effect to the next.
        EffectRig rig(c.code, 44100.0f, c.values);
        const Frames input = noise(8192, 0.5f, 5);
        Frames f = input;
        rig.run(f);
        for (size_t i = 0; i < f.size(); ++i)
            ASSERT_NEAR(f[i], input[i], 1e-6f) << c.code << " at " << i;
    }
    // Stricter than the loop above: with no band active the output must equal the input exactly,
    // not just within 1e-6.
    EffectRig para(kPara, 44100.0f, {{5, 0.5f}});
    Frames f = noise(1024, 0.5f, 6);
    const Frames input = f;
    para.run(f);
    EXPECT_EQ(f, input);
    EXPECT_EQ(para.as<FX_ParaEQ>().activeBands(), 0);
}

TEST(PlexaEqualizerEffectTest, AParametricBandAtTwelveDecibelsMeasuresTwelve)
{
    // +12 dB at 1 kHz, half an octave wide (Width 0.5: 1 octave shown).
    const float freq = (std::log(1000.0f) - 3.442f) / 6.2383f;
    // The inverse of the frequency curve exp(3.442 + 6.2383 x): ln 1000 is 6.908, which gives x =
    // 0.5556. Gains run 40 dB per unit around 0.5, so 0.8 is +12 dB and the second gain at 0.5 is
    // flat.
    EffectRig rig(kPara, 44100.0f, {{2, 0.8f}, {3, freq}, {4, 0.5f}, {5, 0.5f}});
    EXPECT_EQ(rig.text(2), "+12.0 dB");
    EXPECT_EQ(rig.text(3), "1.00 kHz");
    double peak = -100.0;
    // Fifteen probes 5 % apart from 700 to about 1386 Hz; the closest to the centre is about 985
    // Hz, near enough for the half-decibel tolerance on the peak.
    for (double hz = 700.0; hz <= 1400.0; hz *= 1.05)
        peak = std::max(peak, gainAt(rig, hz));
    EXPECT_NEAR(peak, 12.0, 0.5);
    EXPECT_NEAR(gainAt(rig, 1000.0), 12.0, 1.0);
    EXPECT_NEAR(gainAt(rig, 60.0), 0.0, 0.5);
    EXPECT_EQ(rig.as<FX_ParaEQ>().activeBands(), 1);
}

TEST(PlexaEqualizerEffectTest, OnlyGainTwoRaisedRunsInBandOnesPlace)
{
    // Here 0.5556 is the 1 kHz setting again, now for the second band, while the first band's gain
    // stays neutral.
    EffectRig rig(kPara, 44100.0f, {{2, 0.5f}, {5, 0.8f}, {6, 0.5556f}, {7, 0.5f}});
    EXPECT_NEAR(gainAt(rig, 1000.0), 12.0, 1.0);
    EXPECT_EQ(rig.as<FX_ParaEQ>().activeBands(), 1);
    rig.fx->setParam(2, 0.8f);
    // Run for its audio alone, the measured gain being dropped: the band count is read after a
    // render with the new setting.
    gainAt(rig, 1000.0);
    EXPECT_EQ(rig.as<FX_ParaEQ>().activeBands(), 2);
}

TEST(PlexaEqualizerEffectTest, TheParametricOutputAloneIsHeard)
{
    // With the second gain at 0.5 no band colours the sound, so the 6 dB can come from the output
    // level only.
    EffectRig rig(kPara, 44100.0f, {{5, 0.5f}, {0, 0.65f}});
    EXPECT_EQ(rig.text(0), "+6.0 dB");
    EXPECT_NEAR(gainAt(rig, 440.0), 6.0, 0.1);
}

TEST(PlexaEqualizerEffectTest, HiLoShowsItsSlopeAndCutOffsAndTheLowCutIsThreeDecibelsDownThere)
{
    // The high cut at 1.0 is off, which leaves the low cut alone to be measured.
    EffectRig rig(kHiLo, 44100.0f, {{2, 0.1f}, {3, 1.0f}});
    for (float x : {0.0f, 0.005f, 0.5f, 1.0f}) {
        rig.fx->setParam(4, x);
        EXPECT_EQ(rig.text(4), "6dB/oct");
    }
    const double lowCut = rig.as<FX_HiLoFilter>().lowCutHz();
    // (20000 × 0.01 + 20) / 2π ≈ 35 Hz.
    EXPECT_NEAR(lowCut, 35.0, 1.0);
    char shown[16];
    std::snprintf(shown, sizeof shown, "%.0f Hz", lowCut);
    EXPECT_EQ(rig.text(2), shown);
    // Half the power is 10 log10(0.5) = -3.01 dB, the level of a first-order filter at its
    // cut-off; a decade above it the loss is almost nothing.
    EXPECT_NEAR(gainAt(rig, lowCut), -3.01, 0.2);
    EXPECT_NEAR(gainAt(rig, 10.0 * lowCut), 0.0, 0.2);

    // The high cut at its lowest: 2000/sr per sample, about 320 Hz.
    rig.fx->setParam(2, 0.0f);
    rig.fx->setParam(3, 0.0f);
    const double highCut = rig.as<FX_HiLoFilter>().highCutHz();
    EXPECT_NEAR(highCut, 2000.0 / 6.2832, 5.0);
    EXPECT_NEAR(gainAt(rig, highCut), -3.01, 0.2);
    rig.fx->setParam(3, 1.0f);
    EXPECT_EQ(rig.text(3), "Off");
}

TEST(PlexaEqualizerEffectTest, ShelfTextsTellTheBassAtFiftyHertzAndTheTrebleFromTenKilohertzUp)
{
    // Each shelf alone, at both rates, boosted and cut: its text is what a
    // sine of 50 Hz (bass) measures, or one of 10 kHz and every one above
    // (treble: the shelf levels off at its text).
    const std::pair<int, double> probes[] = {{2, 50.0}, {3, 10000.0}, {3, 13000.0}, {3, 16000.0}, {3, 20000.0}};
    for (double rate : {44100.0, 48000.0}) {
        for (float x : {0.0f, 0.25f, 0.75f, 1.0f}) {
            for (const auto& [index, hz] : probes) {
                // A new rig for each of the 40 combinations, with one parameter moved, so neither
                // the other shelf nor an earlier sine can add to the reading.
                EffectRig rig(kShelf, float(rate), {{index, x}});
                const std::string text = rig.text(index);
                const int frames = 32768;
                Frames f = sine(frames, hz, 0.1f, rate);
                const Frames in = f;
                rig.run(f);
                const double db = 10.0 * std::log10(energy(channel(f, 0), frames / 2, frames)
                                                    / energy(channel(in, 0), frames / 2, frames));
                // atof takes the sign and number and stops at the unit, so "-10.8 dB" becomes
                // -10.8 and the displayed text itself is what the measurement is held to.
                EXPECT_NEAR(db, std::atof(text.c_str()), 0.2) << (index == 2 ? "Bass " : "Treble ") << x << " at "
                                                                   << rate << " Hz shows " << text << " at " << hz;
            }
        }
    }
}

TEST(PlexaEqualizerEffectTest, Texts)
{
    EffectRig shelf(kShelf);
    EXPECT_EQ(shelf.text(2), "+0.0 dB");
    shelf.fx->setParam(3, 0.0f);
    EXPECT_EQ(shelf.text(3), "-10.8 dB") << "the treble cut at 10 kHz";
    EffectRig para(kPara);
    // The top of the frequency curve: exp(3.442 + 6.2383) is about 16000 Hz.
    para.fx->setParam(3, 1.0f);
    EXPECT_EQ(para.text(3), "16.00 kHz");
    para.fx->setParam(4, 1.0f);
    EXPECT_EQ(para.text(4), "2.00 oct");
    EffectRig enhancer(kEnhancer);
    EXPECT_EQ(enhancer.text(2), "7 kHz");
    EXPECT_EQ(enhancer.text(0), "+9.0 dB");
    EXPECT_EQ(enhancer.name(-1), "Enhancer");
}

} // namespace
