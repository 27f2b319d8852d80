// The scratcher: curve texts, its preset patterns, slots and data messages,
// and the pattern's timing at every Speed, measured on the scratched sine.
#include "InstrumentSignals.h"
#include "ModuleTestSupport.h"

#include "slices/ScratchCurve.h"
#include "slices/Scratcher.h"

#include "K7InstrumentsTest/TestSamples.h"
#include "TestSupport/CommaLocale.h"
#include "TestSupport/JoinedThread.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>

namespace scratchertest {

using namespace moduletest;

// At the 120 bpm that the timing below counts on, a beat is half a second, or 24000 frames at this
// rate.
constexpr float kRate = 48000.0f;

// `which` is 0 for the position curve, 1 for the crossfader curve and 2 for the slot's name. Slots
// are numbered like keys: a note on key 70 plays the curves of slot 70.
int curveRow(int slot, int which)
{
    return Scratcher::FirstSlotRow + Scratcher::RowsPerSlot * slot + which;
}

std::string dataText(InstrumentRig& rig, int id)
{
    int length = 0;
    const char* text = static_cast<const char*>(rig.module().getData(id, length));
    // The reported length includes the terminating zero, hence the minus one. A null pointer or a
    // length of zero comes back as an empty string.
    return text && length > 0 ? std::string(text, std::size_t(length - 1)) : std::string();
}

TEST(ScratchCurve, ATextReadsBackToTheSameCurveAlsoUnderACommaLocale)
{
    // The count line ends in a bare line feed, the points are separated by CR LF, and nothing
    // follows the last one. text() has to reproduce all this exactly, including "0.0" for zero and
    // "12.5" without padding.
    const std::string text = "3\n0.0, 0.0011, 0.0\r\n0.1575, -0.1383, 0.0074\r\n12.5, 1.0, -0.027";
    auto curve = ScratchCurve::parse(text.c_str(), int(text.size()));
    ASSERT_NE(curve, nullptr);
    EXPECT_EQ(curve->count(), 3);
    EXPECT_FLOAT_EQ(curve->points()[1].y, -0.1383f);
    EXPECT_EQ(curve->text(), text);
    // From here to the end of the test the decimal sign is a comma. Numbers printed by the locale
    // would read "0,1575" and run into the commas that separate the values.
    varnel::test::CommaLocale comma;
    VARNEL_REQUIRE_COMMA_LOCALE(comma);
    EXPECT_EQ(curve->text(), text);
    auto again = ScratchCurve::parse(text.c_str(), int(text.size()));
    ASSERT_NE(again, nullptr);
    // A reader bound to the locale would stop at the point and give 12.
    EXPECT_FLOAT_EQ(again->points()[2].x, 12.5f);
}

TEST(ScratchCurve, CountsOutsideOneToTenThousandAreRefused)
{
    struct Case
    {
        std::string text;
        bool accepted;
    };
    // The largest count allowed, with all its points. Its text also ends in a line break, which
    // must not matter.
    std::string big = "10000\n";
    for (int i = 0; i < 10000; ++i)
        big += std::to_string(i) + ", 0.5, 0.0\r\n";
    // The count alone decides: "10001" is refused for its number and not for its missing points,
    // since "2" with no points at all is accepted.
    const Case cases[] = {
        {"0", false},
        {"-3\n0.0, 1.0, 0.0", false},
        {"10001\n0.0, 1.0, 0.0", false},
        {"nonsense", false},
        {"1\n0.5, 0.2, 0.0", true},
        {"2", true}, // missing numbers read as 0
        {big, true},
    };
    // Only the first 20 characters are printed on failure, because the largest text has 10000
    // lines.
    for (const Case& c : cases)
        EXPECT_EQ(ScratchCurve::parse(c.text.c_str(), int(c.text.size())) != nullptr, c.accepted) << c.text.substr(0, 20);
}

TEST(Scratcher, ANewModuleHoldsThePresetPatternsAndNames)
{
    InstrumentRig rig("Scratcher", kRate);
    const std::string position = dataText(rig, curveRow(60, 0));
    // rfind with position 0 matches only at the beginning, so this is a "starts with" test on the
    // count and the first three points.
    EXPECT_EQ(position.rfind("22\n0.0, 0.0011, 0.0\r\n0.1575, 0.1383, 0.0074\r\n0.3256, 0.2218, 0.0454\r\n", 0), 0u)
        << position.substr(0, 80);
    int lines = 1;
    for (char ch : position)
        lines += ch == '\n' ? 1 : 0;
    // One line for the count and 22 for the points. Counting starts at 1 because the last line has
    // no break after it.
    EXPECT_EQ(lines, 23);
    EXPECT_EQ(dataText(rig, curveRow(60, 1)), "2\n0.0, 1.0, 0.0\r\n1.9592, 1.0, 0.0");
    EXPECT_EQ(dataText(rig, curveRow(60, 2)), "Scratch 1");
    EXPECT_EQ(dataText(rig, curveRow(62, 2)), "Scratch 2");
    EXPECT_EQ(dataText(rig, curveRow(64, 2)), "Scratch 1");
    // Four characters cover the point count and the first digit of the first point, enough to tell
    // the presets' crossfader curves apart.
    EXPECT_EQ(dataText(rig, curveRow(62, 1)).substr(0, 4), "43\n0");
    EXPECT_EQ(dataText(rig, curveRow(64, 1)).substr(0, 4), "52\n0");
    EXPECT_EQ(dataText(rig, curveRow(61, 0)), "");
    // Identifiers per slot, printed with three digits.
    const ParameterDescriptor* d = rig.module().getParameterDescriptor(curveRow(127, 1));
    ASSERT_NE(d, nullptr);
    // Slot 0 shows the zero padding in "Pos_000", and slot 127, the last one, shows that three
    // digits suffice.
    EXPECT_STREQ(d->identifier, "Fade127");
    EXPECT_STREQ(rig.module().getParameterDescriptor(curveRow(0, 0))->identifier, "Pos_000");
    EXPECT_EQ(rig.module().getParameterCount(true), 390);
    EXPECT_EQ(rig.module().getParameterCount(false), 5);
}

TEST(Scratcher, ACurveHandedOverWholeIsCheckedForSlotAndKind)
{
    InstrumentRig rig("Scratcher", kRate);
    const ScratchPoint points[] = {{0.0f, 0.0f, 0.0f}, {1.0f, 0.5f, 0.0f}};
    struct Case
    {
        int slot;
        int which;
        bool accepted;
    };
    // Slots run from 0 to 127, and only kinds 0 and 1 are curves; kind 2 is the name. The single
    // accepted case leaves its curve in slot 5, where the checks after the loop look for it.
    for (const Case c : {Case{128, 0, false}, Case{-1, 0, false}, Case{5, 2, false}, Case{5, -1, false},
                         Case{5, 1, true}}) {
        // release() turns the curve into a bare pointer that the module owns once it accepts the
        // record. Deleting it after an accepted call would free it twice, and not deleting it
        // after a refusal would leak it.
        ScratchCurve* curve = ScratchCurve::fromPoints(points, 2).release();
        Scratcher::InstallCurve record{c.slot, c.which, curve};
        const bool accepted = rig.module().setData(Scratcher::InstallCurveId, &record, int(sizeof record));
        EXPECT_EQ(accepted, c.accepted) << c.slot << " " << c.which;
        if (!accepted)
            delete curve; // still the caller's
    }
    Scratcher::InstallCurve none{5, 0, nullptr};
    EXPECT_FALSE(rig.module().setData(Scratcher::InstallCurveId, &none, int(sizeof none)));
    EXPECT_EQ(dataText(rig, curveRow(5, 1)), "2\n0.0, 0.0, 0.0\r\n1.0, 0.5, 0.0");
    // The pointer table: slot 5 has its fade curve only.
    int length = 0;
    const void* const* table = static_cast<const void* const*>(rig.module().getData(Scratcher::SlotTableId, length));
    // Two pointers for each of 128 slots, at index 2 * slot + which: slot 5 is at 10 and 11, and
    // 120 is the position curve of slot 60, filled by a preset.
    ASSERT_EQ(length, int(256 * sizeof(void*)));
    EXPECT_EQ(table[10], nullptr);
    EXPECT_NE(table[11], nullptr);
    EXPECT_NE(table[120], nullptr);
}

TEST(Scratcher, ASampleThatDoesNotLoadIsRefusedAndTheOldOnePlaysOn)
{
    InstrumentRig rig("Scratcher", kRate);
    EXPECT_FALSE(rig.setText(Scratcher::Content, k7instrumenttest::testSampleFolder() + "/missing.wav"));
    // The refused path must not show up here; the module still names the sample it started with.
    EXPECT_EQ(dataText(rig, Scratcher::Content), k7instrumenttest::loopingSineSample());
    rig.noteOn(60, 100);
    EXPECT_GT(instrumenttest::peak(rig.render(9600).left), 0.01f);
}

// A pattern that moves the platter forward one beat per beat for `beats`
// with the crossfader open, then closes it.
void setMovingPattern(InstrumentRig& rig, int slot, float beats)
{
    // A straight line of slope 1, so the platter covers one beat of sample per beat of pattern and
    // the sine keeps its own pitch.
    ASSERT_TRUE(rig.setText(curveRow(slot, 0), "2\n0.0, 0.0, 0.0\r\n100.0, 100.0, 0.0"));
    // The crossfader stays at 1 until `beats` and falls to 0 within a ten-thousandth of a beat, in
    // effect a step. For 0.4 the two points are written as 0.400000 and 0.400100.
    const std::string fade = "4\n0.0, 1.0, 0.0\r\n" + std::to_string(beats) + ", 1.0, 0.0\r\n"
        + std::to_string(beats + 0.0001f) + ", 0.0, 0.0\r\n200.0, 0.0, 0.0";
    ASSERT_TRUE(rig.setText(curveRow(slot, 1), fade));
}

TEST(Scratcher, SpeedScalesThePatternsTempoFromTwoToTheMinusOneAndAHalfToTwoToTheOneAndAHalf)
{
    struct Case
    {
        float speed;
        double factor;
    };
    // The factor is 2 to the power 3 * (speed - 0.5), which gives 0.354, 1 and 2.83.
    for (const Case c : {Case{0.0f, std::pow(2.0, -1.5)}, Case{0.5f, 1.0}, Case{1.0f, std::pow(2.0, 1.5)}}) {
        InstrumentRig rig("Scratcher", kRate);
        // 0.4 beats: the 0.76 s sample lasts the slowest pattern.
        setMovingPattern(rig, 70, 0.4f);
        set(rig, "Speed", c.speed);
        rig.noteOn(70, 64);
        const Stereo s = rig.render(int(0.8 * kRate));
        // The platter moves the sine at its own pitch whatever the speed.
        EXPECT_NEAR(instrumenttest::fundamentalHz(s.left, kRate, 261.625, 0, 4800), 261.625, 0.5) << c.speed;
        // 0.4 beats at 120 bpm, scaled: the crossfader closes then (the
        // level glides with a 10 ms time constant).
        const std::vector<float> e = instrumenttest::centredRms(s.left, 183);
        // The level is averaged over 183 frames, one period of 261.625 Hz, so it does not ripple
        // with the wave. Frame 1000, about 21 ms in, serves as the open level, and the search
        // starts there so that the attack is not taken for the closing.
        const int closed = instrumenttest::firstBelow(e, e[1000] * 0.5f, 1000);
        // 0.4 beats of 0.5 s are 0.2 s, which the factors turn into about 0.566, 0.2 and 0.071 s.
        // The slowest still closes well within the 0.8 s rendered.
        const double expected = 0.4 * 0.5 / c.factor + 0.00693; // half level after ln 2 time constants
        EXPECT_NEAR(double(closed) / kRate, expected, 0.004) << c.speed;
    }
}

TEST(Scratcher, APlatterStandingStillOrBeforeTheSampleFallsSilent)
{
    InstrumentRig rig("Scratcher", kRate);
    // Forward for half a beat, then standing.
    ASSERT_TRUE(rig.setText(curveRow(71, 0), "3\n0.0, 0.0, 0.0\r\n0.5, 0.5, 0.0\r\n100.0, 0.5, 0.0"));
    // A single point holds its value, so the crossfader stays open and the silence checked below
    // can only come from the platter.
    ASSERT_TRUE(rig.setText(curveRow(71, 1), "1\n0.0, 1.0, 0.0"));
    rig.noteOn(71, 64);
    const Stereo s = rig.render(int(0.6 * kRate));
    EXPECT_GT(instrumenttest::peak(s.left, 0, int(0.2 * kRate)), 0.1f);
    // The platter stops after half a beat, at 0.25 s. Listening from 0.5 s leaves as long again
    // for the sound to die away.
    EXPECT_LT(instrumenttest::peak(s.left, int(0.5 * kRate)), 1e-3f);

    // Backwards from the start: nothing to read.
    InstrumentRig back("Scratcher", kRate);
    ASSERT_TRUE(back.setText(curveRow(72, 0), "2\n0.0, 0.0, 0.0\r\n10.0, -10.0, 0.0"));
    ASSERT_TRUE(back.setText(curveRow(72, 1), "1\n0.0, 1.0, 0.0"));
    back.noteOn(72, 64);
    EXPECT_LT(instrumenttest::peak(back.render(int(0.3 * kRate)).left), 1e-4f);
}

TEST(Scratcher, ACurveReplacedWhileItsPatternPlaysIsFollowed)
{
    InstrumentRig rig("Scratcher", kRate);
    // 50 beats are 25 s at 120 bpm, far longer than the test renders, so the pattern cannot end by
    // itself and pass for the replaced curve.
    setMovingPattern(rig, 70, 50.0f);
    rig.noteOn(70, 64);
    rig.render(4800);
    // The pattern's slot gets a standing platter: the sound stops.
    ASSERT_TRUE(rig.setText(curveRow(70, 0), "2\n0.0, 0.0, 0.0\r\n100.0, 0.0, 0.0"));
    rig.module().idle();
    const Stereo s = rig.render(int(0.3 * kRate));
    // The crossfader curve is untouched and still open, so silence shows that the running pattern
    // follows the new position curve. The first 0.2 s is left for the sound to settle.
    EXPECT_LT(instrumenttest::peak(s.left, int(0.2 * kRate)), 1e-3f);
    rig.module().idle();
}

TEST(Scratcher, CurvesReplacedWhileTheAudioThreadReadsThemStayUntilTheAudioThreadMovedOn)
{
    InstrumentRig rig("Scratcher", kRate);
    setMovingPattern(rig, 70, 50.0f);
    rig.noteOn(70, 64);
    rig.render(4800);
    // Set up only after the first render, which therefore passes freely and has the platter moving
    // before the held block.
    varnel::test::PointHold gate(K7InstrumentPausePoint::ScratchCurvesTaken);
    Stereo held;
    // `gate` and `held` are declared before the thread object and so outlive it. It is handed the
    // release too, because a thread still held at the gate could not be joined if an assertion
    // left the test early.
    varnel::test::JoinedThread audio([&] { gate.release(); }, [&] { held = rig.render(512, 512); });
    ASSERT_TRUE(gate.waitHeld());
    // Two new tables while the block reads the old one's curves, and the
    // control thread's clean-up in between.
    ASSERT_TRUE(rig.setText(curveRow(70, 0), "2\n0.0, 0.0, 0.0\r\n100.0, 0.0, 0.0"));
    // The first replacement retires the curves the held block is reading, the second a table that
    // no block has taken. Clean-up after each must spare the one in use, however many newer tables
    // exist.
    rig.module().idle();
    ASSERT_TRUE(rig.setText(curveRow(70, 1), "1\n0.0, 1.0, 0.0"));
    rig.module().idle();
    gate.release();
    audio.join();
    // The block played the moving platter it had taken.
    EXPECT_TRUE(instrumenttest::allFinite(held.left));
    // Only the second half of the block is checked. Had the block picked up the standing platter,
    // the level there would not be that of a moving one.
    EXPECT_GT(instrumenttest::peak(held.left, 256), 0.2f);
    // From the next block on the platter stands.
    const Stereo after = rig.render(int(0.3 * kRate));
    rig.module().idle();
    EXPECT_LT(instrumenttest::peak(after.left, int(0.2 * kRate)), 1e-3f);
}

} // namespace scratchertest
