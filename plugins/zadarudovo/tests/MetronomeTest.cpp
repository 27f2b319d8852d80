// "Metronome" made by the loaded plug-in and driven as the program drives
// it: a conductor's stream (rate, tempo, signature, a position advancing
// block by block), blocks whole or split where events fall, and the
// arranger switching "On". Clicks are found in the rendered sound.
#include "vexaPluginTest/PluginRig.h"

#include "K7Engine/qelPluginInterfaces.h"
#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using varnel::test::PluginRig;

constexpr int kClickBlock = 512;

/// A click's start: its frame and its first sample.
struct Click
{
    int frame;
    float first;
};

class MetronomeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(rig.loaded);
        dsp = rig.create("Metronome", "Metronome");
        ASSERT_TRUE(dsp);
    }
    void TearDown() override { dsp.reset(); }

    qel::refptr<Property> state(const char* name) { return rig.state(dsp->path() + "/" + name); }
    /// As the song arranger writes it.
    void setOn(bool on)
    {
        rig.map->setPropertyState(state("On").get(), TwoStateTranslator::createInitialState(on, false, "Off", "On"));
    }
    void setLevel(const char* name, float value)
    {
        auto* t = qobject_cast<NormalizedFloatTranslator*>(state(name)->translator());
        ASSERT_NE(t, nullptr) << name;
        t->setValue(value, 0, 0);
    }
    /// The conductor's stream: playing from position 0 (bar origin 0).
    void stream(float rate, double tempo, int numerator, int denominator)
    {
        rig.info.setSampleRate(rate);
        rig.info.setBlockSize(kClickBlock);
        rig.info.setTempo(tempo);
        rig.info.setSignatureNumerator(numerator);
        rig.info.setSignatureDenominator(denominator);
        rig.info.setBarLength(numerator * 4.0 / denominator);
        rig.info.setBeatOrigin(0.0);
        rig.info.setPosition(0.0);
        rig.info.setPlaying(true);
        ASSERT_TRUE(dsp->prepare(&rig.info));
    }
    /// `frames` of clicks (left channel), block by block; with `split`
    /// each block is played in three segments (events at frames 100 and
    /// 300), pointers advanced to each segment.
    std::vector<float> render(int frames, bool split, unsigned* lastFlags = nullptr)
    {
        std::vector<float> left(static_cast<size_t>(frames)), right(static_cast<size_t>(frames));
        for (int block = 0; block < frames; block += kClickBlock) {
            const int n = std::min(kClickBlock, frames - block);
            std::vector<int> bounds = {0};
            if (split)
                for (int b : {100, 300})
                    if (b < n)
                        bounds.push_back(b);
            bounds.push_back(n);
            for (size_t s = 0; s + 1 < bounds.size(); ++s) {
                float* out[2] = {left.data() + block + bounds[s], right.data() + block + bounds[s]};
                unsigned flags = 0;
                dsp->process(0, nullptr, 2, out, bounds[s + 1] - bounds[s], &flags, bounds[s]);
                if (lastFlags)
                    *lastFlags = flags;
            }
            rig.info.advance(n);
        }
        EXPECT_EQ(left, right) << "both sides click alike";
        return left;
    }

    PluginRig rig{ZADARUDOVO_PLUGIN};
    qel::refptr<vexaDSP> dsp;
};

/// Where clicks start: a sample after silence.
std::vector<Click> clicksIn(const std::vector<float>& out)
{
    std::vector<Click> clicks;
    for (size_t i = 0; i < out.size(); ++i)
        if (out[i] != 0.0f && (i == 0 || out[i - 1] == 0.0f))
            clicks.push_back({int(i), out[i]});
    return clicks;
}

/// The frequency of the square wave from `from`: sign changes over
/// `frames`, timed from the first to the last.
double squareFrequency(const std::vector<float>& out, int from, int frames, double rate)
{
    int first = -1, last = -1, changes = 0;
    for (int i = from + 1; i < from + frames; ++i) {
        if ((out[size_t(i)] > 0.0f) != (out[size_t(i - 1)] > 0.0f) && out[size_t(i)] != 0.0f) {
            first = first < 0 ? i : first;
            last = i;
            ++changes;
        }
    }
    return changes > 1 ? (changes - 1) * rate / (2.0 * (last - first)) : 0.0;
}

// Four bars: a click on the first frame at or after each beat, accented on
// each bar start, the same whether the blocks are whole or split.
TEST_F(MetronomeTest, ClicksOnEveryBeatWithAccentsOnBarStarts)
{
    struct Row
    {
        int numerator, denominator;
        float rate;
        double tempo;
        int eighthsPerBeat, eighthsPerBar;
    };
    const Row rows[] = {
        {4, 4, 44100.0f, 240.0, 2, 8}, {4, 4, 48000.0f, 133.0, 2, 8},  {6, 8, 44100.0f, 133.0, 1, 6},
        {6, 8, 48000.0f, 240.0, 1, 6}, {12, 8, 44100.0f, 240.0, 1, 12}, {12, 8, 48000.0f, 133.0, 1, 12},
        {2, 2, 44100.0f, 133.0, 4, 8}, {2, 2, 48000.0f, 240.0, 4, 8},
    };
    setOn(true);
    for (const Row& row : rows) {
        for (bool split : {false, true}) {
            SCOPED_TRACE(::testing::Message() << row.numerator << "/" << row.denominator << " at " << row.rate
                                              << " Hz, " << row.tempo << " BPM" << (split ? ", split" : ""));
            stream(row.rate, row.tempo, row.numerator, row.denominator);
            const double samplesPerBeat = row.rate * 60.0 / row.tempo;
            const int eighths = 4 * row.eighthsPerBar;
            const std::vector<float> out = render(int(std::ceil(eighths * 0.5 * samplesPerBeat)), split);
            std::vector<Click> expected;
            for (int e = 0; e < eighths; e += row.eighthsPerBeat) {
                const float level = e % row.eighthsPerBar == 0 ? 0.285f : 0.215f;
                expected.push_back({int(std::ceil(e * 0.5 * samplesPerBeat - 1e-6)), level});
            }
            const std::vector<Click> clicks = clicksIn(out);
            ASSERT_EQ(clicks.size(), expected.size());
            for (size_t i = 0; i < clicks.size(); ++i) {
                EXPECT_EQ(clicks[i].frame, expected[i].frame) << "click " << i;
                EXPECT_NEAR(clicks[i].first, expected[i].first, 1e-3) << "click " << i;
            }
        }
    }
}

TEST_F(MetronomeTest, TheClickSoundsAt220HzAndTheAccentHigher)
{
    struct Row
    {
        float rate;
        float accentPitch;
        double accentHz;
    };
    const Row rows[] = {{44100.0f, 0.5f, 440.0}, {48000.0f, 0.5f, 440.0}, {48000.0f, 1.0f, 880.0}};
    setOn(true);
    setLevel("Decay", 1.0f); // 82 ms: long enough to count cycles
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.rate << " Hz, accent pitch " << row.accentPitch);
        setLevel("AccentPitch", row.accentPitch);
        stream(row.rate, 120.0, 4, 4);
        const int beat = int(row.rate / 2);
        const std::vector<float> out = render(beat + int(row.rate / 5), false);
        const int window = int(row.rate / 10);
        EXPECT_NEAR(squareFrequency(out, 0, window, row.rate), row.accentHz, row.accentHz * 0.005);
        EXPECT_NEAR(squareFrequency(out, beat, window, row.rate), 220.0, 1.1);
    }
}

// The output-silent bit says whether the metronome wrote anything: a
// channel downstream (the limiter past its tail) must not drop clicks.
TEST_F(MetronomeTest, TheSilentFlagTellsWhetherClicksWereWritten)
{
    struct Row
    {
        const char* why;
        bool on, playing;
        double position; // beats
        unsigned flagsIn;
        bool silentOut;
    };
    const Row rows[] = {
        {"off", false, true, 0.0, 0u, true},
        {"stopped", true, false, 0.0, 0u, true},
        {"a click", true, true, 0.0, qelPlugin::OutputSilent, false},
        {"between clicks, nothing ringing", true, true, 0.25, 0u, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        setOn(row.on);
        stream(44100.0f, 120.0, 4, 4);
        rig.info.setPlaying(row.playing);
        rig.info.setPosition(row.position);
        std::vector<float> left(kClickBlock), right(kClickBlock);
        float* out[2] = {left.data(), right.data()};
        unsigned flags = row.flagsIn;
        dsp->process(0, nullptr, 2, out, kClickBlock, &flags, 0);
        EXPECT_EQ((flags & qelPlugin::OutputSilent) != 0, row.silentOut);
        EXPECT_EQ(std::count(left.begin(), left.end(), 0.0f) == kClickBlock, row.silentOut);
    }
}

TEST_F(MetronomeTest, TheArrangersOnSwitchStartsAndStopsTheClicks)
{
    stream(44100.0f, 120.0, 4, 4);
    EXPECT_TRUE(clicksIn(render(44100, false)).empty()) << "off as made";

    // The arranger's path to the switch.
    qel::refptr<Property> on = rig.state("/Client/Instruments/Metronome/DSP/On");
    rig.map->setPropertyState(on.get(), TwoStateTranslator::createInitialState(true, false, "Off", "On"));
    EXPECT_EQ(clicksIn(render(44100, false)).size(), 2u);
    rig.map->setPropertyState(on.get(), TwoStateTranslator::createInitialState(false, false, "Off", "On"));
    EXPECT_TRUE(clicksIn(render(44100, false)).empty());
}

TEST_F(MetronomeTest, ASignatureTheGridCannotCountGivesNoClicks)
{
    struct Row
    {
        double numerator, denominator;
    };
    const Row rows[] = {{4, 16}, {7, 32}, {4, 0}, {0, 4}, {4, std::nan("")}, {-3, 4}};
    setOn(true);
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.numerator << "/" << row.denominator);
        stream(44100.0f, 120.0, 4, 4);
        rig.info.setSignatureNumerator(row.numerator);
        rig.info.setSignatureDenominator(row.denominator);
        unsigned flags = 0;
        EXPECT_TRUE(clicksIn(render(44100, false, &flags)).empty());
        EXPECT_TRUE(flags & qelPlugin::OutputSilent);
    }
}

// prepare runs on the audio thread: it applies the values stateChanged
// handed over and reads nothing of the state tree.
TEST_F(MetronomeTest, PrepareAppliesOnlyWhatItWasHandedAndReadsNoState)
{
    setOn(true);
    qel::refptr<Property> level = state("Level");
    level->assignState(NormalizedFloatTranslator::createInitialState(1.0f, 0.5f, 0.0f, 100.0f, 0.0f, "%.2f %%",
                                                                     NormalizedCurve::Linear),
                       false);
    stream(44100.0f, 120.0, 4, 4);
    std::vector<Click> clicks = clicksIn(render(kClickBlock, false));
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_NEAR(clicks[0].first, 0.285f, 1e-3) << "the level handed over: 0.5";

    level->notifyObservers();
    stream(44100.0f, 120.0, 4, 4);
    clicks = clicksIn(render(kClickBlock, false));
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_NEAR(clicks[0].first, 1.14f, 4e-3) << "told: level 1";
}

} // namespace
