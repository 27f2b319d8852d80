// The global parameters: what a value derives, the text it shows (also
// under a comma-decimal locale), bad values and indexes, the knobs and the
// controller models; the value functions and the bounded texts.
#include "PlexaTestRig.h"

#include "PlexaLog.h"
#include "PlexaValues.h"
#include "QVPlexaElement.h"

#include "TestSupport/CommaLocale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using plexatest::EngineRig;

namespace {

// A negative value, the default, asks for the text of the value the engine holds. A value of 0 or
// more asks what that value would show, without setting it.
std::string textOf(const QVPlexa& engine, int group, int index, float value = -1.0f)
{
    // The buffer starts uninitialised, so getParameterText has to terminate it even for an unknown
    // parameter. The empty texts expected further down rely on that.
    char text[plexa::TextSize];
    engine.getParameterText(group, index, text, sizeof text, value);
    return text;
}

/// A global set to a value: the text it shows and, where the row names one,
/// a derived value.
struct GlobalRow
{
    int index;
    float value;
    const char* text;
    // Null for a row that checks the text alone; expected is then not read.
    float (*derived)(const QVPlexa&);
    float expected;
};

// Plain functions, so that their addresses fit the table's function pointer. Integer results
// become floats so that one tolerance check serves every row.
float polyphony(const QVPlexa& e) { return float(e.globals().polyphony); }
float bendUp(const QVPlexa& e) { return float(e.globals().bendRange[0]); }
float mainOutput(const QVPlexa& e) { return float(e.globals().mainOutput); }
float transpose(const QVPlexa& e) { return float(e.globals().transpose); }
float fineTune(const QVPlexa& e) { return e.globals().fineTune; }
float volume(const QVPlexa& e) { return e.globals().volume; }
float sendLevel1(const QVPlexa& e) { return e.globals().sendLevel[0]; }
float lfo1Rate(const QVPlexa& e) { return e.globals().lfo[0].rate; }
float lfo1Depth(const QVPlexa& e) { return e.globals().lfo[0].depth; }
float lfo2Delay(const QVPlexa& e) { return e.globals().lfo[1].delaySeconds; }
float model2(const QVPlexa& e) { return e.context()[PlexaContext::Model2Source]; }
float sampleSet(const QVPlexa& e) { return e.context()[PlexaContext::SampleSet]; }
float tuningRootA(const QVPlexa& e) { return float(e.globals().tuningRoot[0]); }
float amountB(const QVPlexa& e) { return e.globals().tuningAmountB; }
float patchOffset0(const QVPlexa& e) { return e.context()[PlexaContext::PatchOffsets]; }
float keyGate60(const QVPlexa& e) { return float(e.globals().keyGate[60]); }

// The rows run from top to bottom on one engine and nothing is reset between them, so their order
// matters: 87 at 0.5 shows "1.00 Hz" at first, but "1/4" once the row for 86 has switched to
// "Tempo + Beat". A value such as 13.5f / 15.9f aims at the middle of a selector step: scaled by
// 15.9 it gives 13.5, which truncates to step 13, away from rounding at either edge. That same
// value shows different texts on 112 and 115, since the two lists differ there.
const GlobalRow kGlobalRows[] = {
    {0, 1.0f, "MUTE", nullptr, 0},
    {0, 0.0f, "-", nullptr, 0},
    {1, 1.0f, "XXL", nullptr, 0},
    {3, 0.4f, "Default", nullptr, 0},
    {19, 0.5f, "Ctrl Seq", nullptr, 0},
    {19, 1.0f, " ", nullptr, 0},
    {20, 1.0f, "4", nullptr, 0},
    {21, 0.0f, "Default", nullptr, 0},
    {22, 0.2f, "Each Note", nullptr, 0},
    {23, 1.0f, "1/64", nullptr, 0},
    {23, 0.5f, "1/4", nullptr, 0},
    {25, 1.0f, "83.33 %", nullptr, 0},
    {28, 0.0f, "-24", nullptr, 0},
    {29, 0.415f, "F2", nullptr, 0},
    {33, 0.0f, "OFF", nullptr, 0},
    {33, 0.5f, "Dm", nullptr, 0},
    // The whole range reaches the last key.
    {33, 1.0f, "G#m", nullptr, 0},
    {49, 0.0f, "C-2", nullptr, 0},
    {50, 1.0f, "G8", nullptr, 0},
    {51, 1.0f, "127", keyGate60, 10000.0f},
    {55, 0.5f, "+0", transpose, 0.0f},
    {55, 1.0f, "+36", transpose, 36.0f},
    {56, 0.75f, "+50.0", fineTune, 0.5f},
    {57, 1.0f, "Mono", nullptr, 0},
    {58, 0.0f, "1", polyphony, 1.0f},
    {58, 1.0f, "64", polyphony, 64.0f},
    {59, 0.70711f, "+0.0 dB", volume, 8.0f * 0.5f * 0.5f},
    {59, 0.0f, "-oo", volume, 0.0f},
    {60, 0.5f, "<C>", nullptr, 0},
    {60, 1.0f, "R64", nullptr, 0},
    {60, 0.0f, "L64", nullptr, 0},
    {61, 0.05f, "1", mainOutput, 1.0f},
    {61, 0.0f, "OFF", mainOutput, 0.0f},
    {61, 1.0f, "1", mainOutput, 1.0f},
    {62, 1.0f, "Patch", nullptr, 0},
    {63, 0.5f, "-6.0 dB", sendLevel1, 0.25f},
    {69, 0.0f, "OFF", nullptr, 0},
    {70, 1.0f, "1 2 3", nullptr, 0},
    {70, 0.18f, "1 - -", nullptr, 0},
    {71, 0.5f, "+0.50", model2, 0.125f},
    {72, 1.0f, "Model 2", sampleSet, 3.0f},
    {73, 0.0f, "0", bendUp, 0.0f},
    {73, 0.5f, "7", bendUp, 7.0f},
    {73, 0.87f, "12 Q", bendUp, 13.0f},
    {73, 0.9f, "Harm", bendUp, 14.0f},
    {73, 1.0f, "24", bendUp, 15.0f},
    {75, 0.5f, "Sustain", nullptr, 0},
    {76, 0.5f, "", nullptr, 0},
    {78, 0.5f, "C3", tuningRootA, 0.0f},
    {83, 1.0f, "+400.0 %", amountB, 4.0f},
    {84, 1.0f, "XXL", nullptr, 0},
    {85, 0.16f, "Sine", nullptr, 0},
    {85, 0.0f, "OFF", nullptr, 0},
    {87, 0.5f, "1.00 Hz", lfo1Rate, 2.0f * 32.0f / 44100.0f},
    {87, 0.25f, "5.48 sec", nullptr, 0},
    {88, 0.5f, "200\u00B0", nullptr, 0},
    {88, 0.95f, "Random", nullptr, 0},
    {86, 1.0f, "Tempo + Beat", nullptr, 0},
    {87, 0.5f, "1/4", nullptr, 0},
    {93, 0.25f, "75 %", lfo1Depth, 0.75f},
    {96, 0.25f, "250 ms", lfo2Delay, 0.25f},
    {96, 1.0f, "32.00 s", lfo2Delay, 32.0f},
    {112, 0.0f, "(none)", nullptr, 0},
    {112, 13.5f / 15.9f, "(none)", nullptr, 0},
    {115, 13.5f / 15.9f, "(Rot Spkr)", nullptr, 0},
    {115, 3.5f / 15.9f, "Cutoff", nullptr, 0},
    {126, 1.0f, "100 %", patchOffset0, 1.0f},
    {149, 0.0f, "-", nullptr, 0},
    {150, 1.0f, "ON", nullptr, 0},
    {151, 0.5f, "E3", nullptr, 0},
    {172, 0.75f, "+12", nullptr, 0},
    {173, 0.5f, "100 %", nullptr, 0},
    {175, 0.0f, "-100", nullptr, 0},
};

class PlexaGlobalsTest : public ::testing::Test
{
protected:
    // GoogleTest builds a new fixture for each test, so parameters set by one test do not reach
    // the next.
    EngineRig rig;
    QVPlexa& engine() { return *rig.engine; }

    // Sets a global and drains the queue. The change travels through the hand-over to the audio
    // side, so globals() and context() show its effect only after the drain.
    void set(int index, float value)
    {
        engine().setParameter(0, index, value);
        rig.drain();
    }

    void checkRows()
    {
        for (const GlobalRow& row : kGlobalRows) {
            set(row.index, row.value);
            SCOPED_TRACE("global " + std::to_string(row.index) + " at " + std::to_string(row.value));
            EXPECT_EQ(textOf(engine(), 0, row.index), row.text);
            // The text for an explicit value must equal the one for the stored value, other
            // globals being the same for both calls.
            EXPECT_EQ(textOf(engine(), 0, row.index, row.value), row.text);
            if (row.derived) {
                // The tolerance grows with the expected value: an expected 0 still allows 0.0001,
                // while 10000 allows about 1.
                EXPECT_NEAR(row.derived(engine()), row.expected, 1e-4f * (1.0f + std::fabs(row.expected)));
            }
        }
    }
};

TEST_F(PlexaGlobalsTest, EachValueDerivesAndShowsWhatItsRowSays)
{
    ASSERT_TRUE(rig.prepared);
    checkRows();
}

TEST_F(PlexaGlobalsTest, TextsKeepTheDecimalPointUnderACommaLocale)
{
    // Has to stay in scope while checkRows runs, as the texts are formatted during those calls.
    varnel::test::CommaLocale comma;
    VARNEL_REQUIRE_COMMA_LOCALE(comma);
    checkRows();
}

TEST_F(PlexaGlobalsTest, TheStepPitchCountsElementsWhileTheArpeggiatorSequencesThem)
{
    set(PlexaGlobal::ArpMode, 8.5f / 15.9f);
    // Global 172 itself is not set here. Its value is passed in, so the lost plus sign can come
    // only from the arpeggiator mode, which 8.5f / 15.9f puts on step 8.
    EXPECT_EQ(textOf(engine(), 0, 172, 0.75f), "12");
    set(PlexaGlobal::ArpMode, 0.0f);
    EXPECT_EQ(textOf(engine(), 0, 172, 0.75f), "+12");
}

TEST_F(PlexaGlobalsTest, ValuesAreClampedAndUnknownParametersIgnored)
{
    set(59, 1.5f);
    EXPECT_EQ(engine().getParameter(0, 59), 1.0f);
    set(59, -0.5f);
    EXPECT_EQ(engine().getParameter(0, 59), 0.0f);
    set(59, std::numeric_limits<float>::quiet_NaN());
    // NaN needs its own check because every ordered comparison with it is false, so a plain clamp
    // can let it through and into the derived volume.
    EXPECT_EQ(engine().getParameter(0, 59), 0.0f);
    EXPECT_EQ(engine().globals().volume, 0.0f);

    // These indexes lie just outside the limits: group 0 ends at 251, the other groups at 255, and
    // 68 is the last group.
    engine().setParameter(0, 252, 0.5f);
    engine().setParameter(0, -1, 0.5f);
    engine().setParameter(69, 0, 0.5f);
    engine().setParameter(1, 256, 0.5f);
    rig.drain();
    EXPECT_EQ(engine().getParameter(0, 252), 0.0f);
    EXPECT_EQ(engine().getParameter(69, 0), 0.0f);
    EXPECT_EQ(textOf(engine(), 0, 252), "");
    EXPECT_EQ(textOf(engine(), 70, 3), "");

    // The last parameter of the last group is still valid, which pins the upper limits from the
    // inside.
    engine().setParameter(68, 255, 0.25f);
    EXPECT_EQ(engine().getParameter(68, 255), 0.25f);
}

TEST_F(PlexaGlobalsTest, AKnobMovesItsDestinationByValueMinusOffsetTimesScale)
{
    // Knob 1 on "Cutoff" (destination 2), offset 0.25, scale 1.
    set(112, 3.5f / 15.9f);
    set(113, 0.25f);
    set(114, 1.0f);
    set(14, 0.75f);
    // (0.75 - 0.25) * 1 = 0.5.
    EXPECT_NEAR(engine().globals().knobResult[0], 0.5f, 1e-6f);
    // 3.5f / 15.9f selects step 3. Step 0 means no destination, so the stored destination is 3 - 1
    // = 2.
    EXPECT_EQ(engine().globals().knobDestination[0], 2);
    EXPECT_NEAR(engine().context()[PlexaContext::KnobContributions + 2], 0.5f, 1e-6f);

    // Moving the knob elsewhere takes its contribution from the old place.
    set(112, 0.0f);
    // Step 0 less one gives -1, the mark for a knob without a destination.
    EXPECT_EQ(engine().globals().knobDestination[0], -1);
    EXPECT_EQ(engine().context()[PlexaContext::KnobContributions + 2], 0.0f);
}

TEST_F(PlexaGlobalsTest, AKnobFeedsTheElementsThatTakeItAsASource)
{
    // Element 1 takes knob 3 on its second input.
    engine().setParameter(1, QVPlexaElement::KnobSource2, 3.5f / 7.9f);
    set(103, 0.3f);
    // 3.5f / 7.9f selects step 3, which is knob 3. The source change was only queued before; the
    // drain inside set() delivers it together with the knob's move.
    EXPECT_FLOAT_EQ(engine().getParameter(1, QVPlexaElement::KnobInput2), 0.3f);
    // The first input has no knob assigned and keeps its value.
    EXPECT_FLOAT_EQ(engine().getParameter(1, QVPlexaElement::KnobInput1), 0.5f);
}

TEST_F(PlexaGlobalsTest, AControllerModelLoadsItsMapOnlyWhenItChanges)
{
    // The map in force before any model is chosen. A controller without a target gives -1.
    EXPECT_EQ(engine().controllerMapping(70), 126);
    EXPECT_EQ(engine().controllerMapping(12), -1);
    EXPECT_EQ(engine().controllerMapping(95), 59);

    set(PlexaGlobal::ControllerModel, 3.5f / 15.9f);
    // A target is the group times 256 plus the parameter index, so 256 + 25 is parameter 25 of
    // element 1. Targets below 256 are globals.
    EXPECT_EQ(engine().controllerMapping(12), 256 + 25);
    EXPECT_EQ(engine().controllerMapping(20), 256 + 33);
    EXPECT_EQ(engine().controllerMapping(31), 2 * 256 + 25);
    EXPECT_EQ(engine().controllerMapping(70), 256 + 22);
    EXPECT_EQ(engine().controllerMapping(7), 67);

    set(PlexaGlobal::ControllerModel, 2.5f / 15.9f);
    // A new model replaces the whole map: controller 12 loses the target the previous model gave
    // it.
    EXPECT_EQ(engine().controllerMapping(12), -1);
    EXPECT_EQ(engine().controllerMapping(70), 71);
}

TEST_F(PlexaGlobalsTest, NamesAreCutToTheirFieldsAndTerminated)
{
    // Longer than any name field, so each name has to be cut.
    const std::string longText(300, 'x');
    struct Field
    {
        int index;
        // Characters kept, without the terminator.
        size_t length;
    };
    for (const Field& field : {Field{0, 31}, Field{-10, 63}, Field{-9, 127}, Field{-7, 63}, Field{-6, 15},
                               Field{-1, 15}, Field{1, 31}, Field{68, 31}}) {
        engine().setName(field.index, longText.c_str());
        // Larger than every field, so the cut seen here is made by the field and not by the
        // caller's buffer.
        char out[512];
        engine().getName(field.index, out, sizeof out);
        EXPECT_EQ(std::string(out), longText.substr(0, field.length)) << "name " << field.index;
    }
    // Here the caller's buffer is the limit: three characters and the terminator.
    char small[4];
    engine().getName(0, small, sizeof small);
    EXPECT_STREQ(small, "xxx");

    // Names run from -10 to 68; these two lie just beyond either end.
    engine().setName(69, "ignored");
    engine().setName(-11, "ignored");
    char out[64];
    engine().getName(69, out, sizeof out);
    EXPECT_STREQ(out, "");
}

TEST(PlexaLogTest, ALineIsCutTo255BytesBehindItsPrefix)
{
    const std::string word(400, 'w');
    char line[PlexaLogLineSize];
    plexaFormatLine(line, "%s %.1f", word.c_str(), 1.5);
    // The prefix and the terminator both count towards the line size, so a long message loses its
    // tail and the number after the word never appears.
    EXPECT_EQ(std::strlen(line), size_t(PlexaLogLineSize - 1));
    EXPECT_EQ(std::string(line, 7), "Plexa w");

    varnel::test::CommaLocale comma;
    plexaFormatLine(line, "%.1f", 1.5);
    EXPECT_STREQ(line, "Plexa 1.5");
}

TEST(PlexaValuesTest, CurvesAndTablesMatchTheirDefinitions)
{
    // Not a single power law: halving the value from 1.0 divides the time by 32, but halving it
    // from 0.5 divides it only by 4.
    EXPECT_FLOAT_EQ(plexa::timeCurve(0.5f), 1.0f);
    EXPECT_FLOAT_EQ(plexa::timeCurve(1.0f), 32.0f);
    EXPECT_FLOAT_EQ(plexa::timeCurve(0.25f), 0.25f);
    EXPECT_FLOAT_EQ(plexa::beatLength(1.0f), 16.0f);
    EXPECT_FLOAT_EQ(plexa::beatLength(0.0f), 0.125f);

    char name[8];
    // Octaves are counted so that key 60 is C3 and key 0 is C-2, which makes key 69 A3.
    plexa::noteName(69, name, sizeof name);
    EXPECT_STREQ(name, "A3");
    // The last argument leaves the octave off.
    plexa::noteName(61, name, sizeof name, true);
    EXPECT_STREQ(name, "C#");
    // 128 is one past the last MIDI key and stands for no key.
    plexa::noteName(128, name, sizeof name);
    EXPECT_STREQ(name, "OFF");

    int16_t weights[128];
    // Both ends of the range fall on key 63 and the fade is 0, so the weight drops from the full
    // 10000 straight to 0 on the neighbouring keys.
    plexa::keyRangeTable(0.5f, 0.5f, 0.0f, weights);
    EXPECT_EQ(weights[63], 10000);
    EXPECT_EQ(weights[62], 0);
    EXPECT_EQ(weights[64], 0);
    plexa::keyRangeTable(0.5f, 0.5f, 1.0f, weights);
    // With a full fade each key of distance costs about 77.58. Key 62 gets 9922.4, stored as 9922,
    // and key 0, 63 keys away, gets 5112. The cast truncates, so the expected values must be cast
    // the same way.
    const float step = 10000.0f / 128.9f;
    EXPECT_EQ(weights[62], int16_t(10000.0f - step));
    EXPECT_EQ(weights[64], weights[62]);
    EXPECT_EQ(weights[0], int16_t(10000.0f - 63.0f * step));
}

} // namespace
