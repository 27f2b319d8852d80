// The rotating cabinets and the pitch shifters, measured: the rotors'
// speeds, texts and rest places, the horn's place in the shared values and
// its turning after the tail; the pitch of what the shifters play (by the
// spectrum's peak), their delay and their inverted feedback.
#include "PlexaEffectRig.h"

#include "effects/FXPitch.h"
#include "effects/FXRotary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

namespace plexarotarypitchtest {

using namespace plexafxtest;

Frames sine(int frames, float hz, float rate)
{
    Frames f(size_t(2 * frames));
    for (int i = 0; i < frames; ++i)
        f[size_t(2 * i)] = f[size_t(2 * i + 1)] = 0.5f * float(std::sin(2.0 * M_PI * hz * i / rate));
    return f;
}

/// The magnitude of the component of `hz` in the windowed `w`.
double magnitudeAt(const std::vector<double>& w, double hz, double rate)
{
    const std::complex<double> turn = std::polar(1.0, -2.0 * M_PI * hz / rate);
    std::complex<double> phasor(1.0, 0.0), sum(0.0, 0.0);
    for (double v : w) {
        sum += v * phasor;
        phasor *= turn;
    }
    return std::abs(sum);
}

/// The frequency (Hz) of the strongest component of x[from, from + n)
/// between `low` and `high`: Hann window, scanned in steps of 2 Hz, then of
/// 0.1 Hz around the best.
double peakHz(const std::vector<float>& x, int from, int n, double low, double high, double rate)
{
    std::vector<double> w(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        w[size_t(i)] = double(x[size_t(from + i)]) * (0.5 - 0.5 * std::cos(2.0 * M_PI * i / n));
    double best = 0.0, bestHz = low;
    for (double hz = low; hz <= high; hz += 2.0) {
        const double m = magnitudeAt(w, hz, rate);
        if (m > best) {
            best = m;
            bestHz = hz;
        }
    }
    const double centre = bestHz;
    for (double hz = centre - 2.0; hz <= centre + 2.0; hz += 0.1) {
        const double m = magnitudeAt(w, hz, rate);
        if (m > best) {
            best = m;
            bestHz = hz;
        }
    }
    return bestHz;
}

double cents(double hz, double reference)
{
    return 1200.0 * std::log2(hz / reference);
}

// -- Rotary ------------------------------------------------------------------------------------

TEST(PlexaRotaryTest, RateTextsChangeAtTheirThresholds)
{
    struct Case
    {
        int code;
        float x;
        const char* text;
    };
    const float e = 0.002f;
    for (const Case& c : {Case{55, 0.0f, "Stop"}, {55, 1 / 2.9f - e, "Stop"}, {55, 1 / 2.9f + e, "Slow"},
                          {55, 2 / 2.9f - e, "Slow"}, {55, 2 / 2.9f + e, "Fast"}, {55, 1.0f, "Fast"},
                          {56, 0.0f, "Slow"}, {56, 2 / 4.9f - e, "Slow"}, {56, 2 / 4.9f + e, "Stop"},
                          {56, 3 / 4.9f - e, "Stop"}, {56, 3 / 4.9f + e, "Fast"}, {56, 1.0f, "Fast"}}) {
        EffectRig rig(c.code, 44100.0f, {{2, c.x}});
        EXPECT_EQ(rig.text(2), c.text) << c.code << " at " << c.x;
    }
    EffectRig rotary(55, 44100.0f, {{8, 0.75f}, {9, 0.75f}});
    EXPECT_EQ(rotary.text(8), "+50 %");
    EXPECT_EQ(rotary.text(9), "75 %");
    EXPECT_EQ(rotary.name(-1), "Rotary");
}

TEST(PlexaRotaryTest, AtTheDefaultRateTheFirstTurnsSlowlyAndTheSecondStandsAtItsRest)
{
    EffectRig rotary(55), second(56);
    Frames f = noise(22050, 0.5f, 1), g = f;
    rotary.run(f, 256);
    second.run(g, 256);
    // Slow: 0.85 turns a second (2 units a turn, a step every 32 frames)
    // times the Hi Spd factor e^(2 (0 - 0.5)).
    EXPECT_NEAR(rotary.as<FX_Rotary>().hornSpeed(), 0.85f * 64.0f / 44100.0f * std::exp(-1.0f), 1e-6f);
    // Stopped, the speed alternates by one step around 0.
    EXPECT_LE(std::fabs(second.as<FX_Rotary2>().hornSpeed()), 22000.0f / 44100.0f / 44100.0f * 1.001f);
    EXPECT_NEAR(second.as<FX_Rotary2>().hornPhase(), 2.2f, 0.01f);
    EXPECT_NEAR(second.as<FX_Rotary2>().drumPhase(), 0.33f, 0.01f);
}

TEST(PlexaRotaryTest, TheHornsPlaceIsWrittenToTheSharedValuesAtEveryBlock)
{
    for (int code : {55, 56}) {
        EffectRig rig(code, 44100.0f, {{2, 1.0f}});
        float shared[2] = {-10.0f, -1.0f};
        rig.fx->setSharedValues(shared);
        const auto& rotor = dynamic_cast<const FXRotor&>(*rig.fx);
        Frames f = noise(256, 0.5f, 2);
        for (int block = 0; block < 20; ++block) {
            const float phase = rotor.hornPhase();
            rig.run(f, 256);
            const float expected = code == 55 ? std::fmod(8.0f - 8.0f * phase, 8.0f) : std::fmod(16.0f - phase, 8.0f);
            ASSERT_FLOAT_EQ(shared[1], expected) << code << " block " << block;
        }
    }
}

TEST(PlexaRotaryTest, AfterTheTailTheAudioPassesUntouchedWhileTheHornTurnsOnAndFollowsTheRate)
{
    for (int code : {55, 56}) {
        EffectRig rig(code, 44100.0f, {{2, code == 55 ? 0.5f : 0.0f}}); // Slow
        float shared[2] = {-10.0f, 0.0f};
        rig.fx->setSharedValues(shared);
        Frames f = noise(8192, 0.5f, 3);
        rig.run(f, 256);
        const auto& rotor = dynamic_cast<const FXRotor&>(*rig.fx);
        const float slow = rotor.hornSpeed();
        ASSERT_GT(slow, 0.0f);
        // 10 ms of tail: two blocks of 256, then untouched.
        int untouched = 0;
        float place = shared[1];
        int moves = 0;
        for (int block = 0; block < 400; ++block) {
            Frames marker(512, 3.0f);
            uint8_t silent = 1;
            rig.fx->process(marker.data(), 256, 0.0, &silent);
            if (marker == Frames(512, 3.0f) && silent == 1)
                ++untouched;
            moves += shared[1] != place;
            place = shared[1];
            if (block == 100)
                rig.fx->setParam(2, 1.0f); // switched to Fast in the silence
        }
        EXPECT_GE(untouched, 397) << code;
        EXPECT_GE(moves, 390) << code;
        // The horn has sped up towards Fast without a sound.
        EXPECT_GT(rotor.hornSpeed(), 5.0f * slow) << code;
    }
}

TEST(PlexaRotaryTest, MixZeroGivesTheDrySignal)
{
    // The first cabinet at once; the second glides its dry gain to 1.
    EffectRig rotary(55, 44100.0f, {{0, 0.0f}});
    const Frames in = noise(4096, 0.5f, 4);
    Frames out = in;
    rotary.run(out);
    EXPECT_EQ(out, in);

    EffectRig second(56, 44100.0f, {{0, 0.0f}});
    EXPECT_EQ(second.as<FX_Rotary2>().dryGain(), 0.5f);
    Frames g = noise(20000, 0.5f, 5);
    second.run(g);
    EXPECT_EQ(second.as<FX_Rotary2>().dryGain(), 1.0f);
}

TEST(PlexaRotaryTest, ACabinetSpreadsASineByItsHornAndDrum)
{
    // Fast, full mix: the level of each side swings as the rotors turn.
    for (int code : {55, 56}) {
        EffectRig rig(code, 44100.0f, {{0, 1.0f}, {2, 1.0f}, {4, 0.5f}});
        Frames f = sine(44100, 2000.0f, 44100.0f);
        rig.run(f, 256);
        const auto left = channel(f, 0);
        double lowest = 1e9, highest = 0.0;
        for (int from = 4410; from + 441 <= 44100; from += 441) {
            const double level = std::sqrt(energy(left, from, from + 441) / 441.0);
            lowest = std::min(lowest, level);
            highest = std::max(highest, level);
        }
        EXPECT_GT(highest, 1.3 * lowest) << code;
        EXPECT_GT(lowest, 0.0) << code;
    }
}

// -- Pitch Shift and Detune --------------------------------------------------------------------

TEST(PlexaPitchTest, PitchShiftPlaysAnOctaveDownAndUpAtItsEnds)
{
    struct Case
    {
        float x;
        const char* text;
        double ratio;
    };
    const float in = 2.0f * 44100.0f / 220.0f;
    for (const Case& c : {Case{0.0f, "-12.00", 0.5}, {1.0f, "12.00", 2.0}, {0.5f, "0.00", 1.0}}) {
        EffectRig rig(60, 44100.0f, {{0, 1.0f}, {2, c.x}, {3, c.x}});
        EXPECT_EQ(rig.text(2), c.text);
        EXPECT_EQ(rig.text(3), c.text);
        Frames f = sine(16384, in, 44100.0f);
        rig.run(f);
        for (int ch = 0; ch < 2; ++ch) {
            const double expected = in * c.ratio;
            const double hz = peakHz(channel(f, ch), 8192, 8192, 0.8 * expected, 1.25 * expected, 44100.0);
            EXPECT_NEAR(cents(hz, expected), 0.0, 5.0) << c.x << " channel " << ch;
        }
    }
}

TEST(PlexaPitchTest, AnOctaveDownAndUpKeepTheirIntervalAtEveryLatency)
{
    // 440 Hz at 48 kHz is no whole number of periods per window at any
    // Latency: taps a fixed window apart would sound 440 Hz plus multiples
    // of the crossfade's rate (240 Hz at Latency 0).
    for (float latency : {0.0f, 0.25f, 0.5f, 0.75f, 1.0f}) {
        for (const auto& [x, expected] : {std::pair{0.0f, 220.0}, std::pair{1.0f, 880.0}}) {
            EffectRig rig(60, 48000.0f, {{0, 1.0f}, {2, x}, {3, x}, {4, latency}});
            Frames f = sine(48000, 440.0f, 48000.0f);
            rig.run(f);
            for (int ch = 0; ch < 2; ++ch) {
                const double hz = peakHz(channel(f, ch), 32768, 8192, 0.9 * expected, 1.1 * expected, 48000.0);
                EXPECT_NEAR(cents(hz, expected), 0.0, 2.0)
                    << hz << " Hz at Latency " << rig.text(4) << ", channel " << ch;
            }
        }
    }
}

TEST(PlexaPitchTest, PitchShiftAtTheMiddlePassesTheSignalDelayedByTheTapsAge)
{
    // Left = Right = 0.5: the taps do not drift; the older one plays, a
    // window (Latency 0: 220 frames) behind the write position.
    EffectRig rig(60, 44100.0f, {{0, 1.0f}, {7, 0.5f}}); // "No Delay"
    EXPECT_EQ(rig.text(7), "No Delay");
    const auto& pitch = rig.as<FX_Pitch>();
    EXPECT_EQ(pitch.window(), 220);
    Frames f = click(2048);
    Frames warm = noise(20000, 0.0f, 6); // let the wet gain reach 1
    rig.run(warm);
    rig.run(f);
    const auto left = channel(f, 0);
    EXPECT_EQ(firstAbove(left, 0.5f), 220);
    EXPECT_NEAR(left[220], 1.0f, 1e-4f);
}

TEST(PlexaPitchTest, FeedbackIsInverted)
{
    // Left = Right = 0.5, "L>L, R>R", Delay 0.5: d = 0.25075 × 44100 samples,
    // the taps half a window before it and the older a window behind; full
    // Feedback returns the echo at -0.999 of itself.
    EffectRig rig(60, 44100.0f, {{0, 1.0f}, {5, 0.5f}, {6, 1.0f}, {7, 0.25f}});
    EXPECT_EQ(rig.text(7), "L>L, R>R");
    EXPECT_EQ(rig.text(5), "0.250 s");
    const auto& pitch = rig.as<FX_Pitch>();
    const int d = int(44100.0f * (0.999f * 0.25f + 0.001f));
    EXPECT_EQ(pitch.delayOffset(), d - 110);
    const int echo = pitch.delayOffset() + pitch.window();
    Frames warm = noise(20000, 0.0f, 7);
    rig.run(warm);
    Frames f = click(2 * echo + 10);
    rig.run(f);
    const auto left = channel(f, 0);
    EXPECT_EQ(firstAbove(left, 0.5f), echo);
    EXPECT_NEAR(left[size_t(echo)], 1.0f, 1e-3f);
    // The output enters the line on the frame after it was played.
    EXPECT_EQ(firstAbove(left, 0.5f, echo + 1), 2 * echo + 1);
    EXPECT_NEAR(left[size_t(2 * echo + 1)], -0.999f, 1e-3f);
}

TEST(PlexaPitchTest, ASyncedDelayWithoutATempoCountsAs120BpmAndFitsTheLine)
{
    // Sync on, Delay 1: "8/4", eight beats. No tempo, a tempo of 0 and one of
    // almost no beats per sample all end: 120 BPM gives 176400 samples,
    // halved twice to 44100; an endless beat halves to the second.
    std::unique_ptr<FX> fx(createFX(60));
    fx->setSampleRate(44100.0f);
    fx->setParam(1, 1.0f);
    fx->setParam(5, 1.0f);
    auto& pitch = dynamic_cast<FX_Pitch&>(*fx);
    EXPECT_EQ(pitch.delayOffset(), 44100 - 110);
    fx->setTempo(0.0f, 0.0f);
    EXPECT_EQ(pitch.delayOffset(), 44100 - 110);
    fx->setTempo(120.0f, -1.0f);
    EXPECT_EQ(pitch.delayOffset(), 44100 - 110);
    fx->setTempo(1e-30f, 1e-30f);
    EXPECT_LE(pitch.delayOffset(), 44100 - 110);
    EXPECT_GT(pitch.delayOffset(), 0);
    // A short synced delay (1/64 at 120 BPM: 1378 samples) stays itself.
    fx->setTempo(120.0f, 120.0f / 60.0f / 44100.0f);
    fx->setParam(5, 0.0f);
    EXPECT_EQ(pitch.delayOffset(), 1378 - 110);
}

TEST(PlexaPitchTest, DetuneAtOneMovesEachSideAboutFiftyCents)
{
    EffectRig rig(61, 44100.0f, {{0, 1.0f}, {2, 1.0f}});
    EXPECT_EQ(rig.text(2), "50.0 cent");
    Frames f = sine(16384, 440.0f, 44100.0f);
    rig.run(f);
    const double left = cents(peakHz(channel(f, 0), 8192, 8192, 400.0, 480.0, 44100.0), 440.0);
    const double right = cents(peakHz(channel(f, 1), 8192, 8192, 400.0, 480.0, 44100.0), 440.0);
    EXPECT_NEAR(left, -50.0, 5.0);
    EXPECT_NEAR(right, 50.0, 5.0);

    EffectRig none(61, 44100.0f, {{0, 1.0f}, {2, 0.0f}});
    EXPECT_EQ(none.as<FX_Detune>().tapRate(0), 0.0f);
    EXPECT_EQ(none.as<FX_Detune>().tapRate(1), 0.0f);
}

} // namespace plexarotarypitchtest
