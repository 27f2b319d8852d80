// Each parameter-type family against its worked examples: display text and
// unit, parsing, display values, steps and nudges. Every family runs twice:
// in the locale the process started with and in a comma-decimal locale, where
// the texts and the parsing must not change.
#include "TestSupport/CommaLocale.h"

#include "K7Engine/EngineParameterTypes.h"
#include "K7Engine/k7CLocale.h"
#include "K7Engine/qvParameterType.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

// One format check: the expected display text at a normalised position and, where given, the
// expected unit text.
struct TextRow
{
    // Not owned. The rows point at function statics or at the shared k7types objects, which
    // outlive the run.
    const qvParameterType* type;
    float x;
    const char* text;
    const char* unit; // null: not checked
};

// One parse check: a typed text, which may be null, and the normalised position it must give.
struct ParseRow
{
    const qvParameterType* type;
    const char* text;
    // Position the parameter has before the text is read. Texts with nothing readable in them
    // mostly hand it back, so expecting kCurrent means the text was turned down.
    float current;
    float expected;
};

// One toValue check, from a normalised position to the real value in the parameter's own scale.
struct ValueRow
{
    const qvParameterType* type;
    float x;
    double value;
};

// One step check used in both directions, so the position must lie exactly on a step. A position
// such as 0.51 for an on/off type fits only a format row, as fromStep would give 1.0 back.
struct StepRow
{
    const qvParameterType* type;
    float x;
    // Counted in the range's own numbers, not from zero: for -24..24 the position 0.5 is step 0
    // and 0.0 is step -24.
    int step;
};

// One nudge check: start position, signed number of moves, the speed that selects the small (1) or
// large (2) move, and the position reached.
struct NudgeRow
{
    const qvParameterType* type;
    float x;
    int delta;
    int speed;
    float expected;
};

// All tables for one group of types. An empty list skips that kind of check, and the order of the
// members must match the nested braces in the tests.
struct Family
{
    std::vector<TextRow> text;
    std::vector<ParseRow> parse;
    std::vector<ValueRow> values;
    std::vector<StepRow> steps;
    std::vector<NudgeRow> nudges;
};

const float kCurrent = 0.123f; // a current value no row would produce

// Runs each test body twice; the bool parameter is true for the run under a comma-decimal locale.
class ParameterTypeTest : public ::testing::TestWithParam<bool>
{
protected:
    void SetUp() override
    {
        if (GetParam()) {
            // Created only for the comma run, so the other run keeps the start locale untouched.
            // It has to come before any formatting or parsing in the test body.
            m_comma = std::make_unique<varnel::test::CommaLocale>();
            VARNEL_REQUIRE_COMMA_LOCALE(*m_comma);
        }
    }

    void TearDown() override
    {
        // GoogleTest calls TearDown even after a failed or skipped test, so the guard ends here
        // and does not reach into the next test.
        m_comma.reset();
        // The octave setting is static and so shared by all note types. The Note test leaves it at
        // 0, while its rows expect 60 to read as C3, which needs 3.
        qvParameterTypeNote::setOctaveSetting(3);
    }

    // Sends every row through its type. The checks are EXPECTs, so one wrong row does not hide the
    // others, and each message names the input because the line reported is the same for a whole
    // table.
    static void run(const Family& f)
    {
        // format and unit get no length, so the buffer must have the full TextSize. It is reused:
        // the text has to be compared before unit overwrites it.
        char out[qvParameterType::TextSize];
        for (const TextRow& r : f.text) {
            r.type->format(out, r.x);
            EXPECT_STREQ(out, r.text) << "format x=" << r.x;
            if (r.unit) {
                r.type->unit(out, r.x);
                EXPECT_STREQ(out, r.unit) << "unit x=" << r.x;
            }
        }
        for (const ParseRow& r : f.parse) {
            EXPECT_NEAR(r.type->parse(r.text, r.current), r.expected, 1e-5)
                << "parse \"" << (r.text ? r.text : "(null)") << "\"";
        }
        for (const ValueRow& r : f.values) {
            // The tolerance is relative above 1 and absolute below: 20000 may be off by 2, while
            // 0.0025 may be off by 0.0001.
            EXPECT_NEAR(r.type->toValue(r.x), r.value, 1e-4 * std::max(1.0, std::fabs(r.value)))
                << "toValue x=" << r.x;
        }
        for (const StepRow& r : f.steps) {
            EXPECT_EQ(r.type->toStep(r.x), r.step) << "toStep x=" << r.x;
            // The way back must land on the same position, so toStep and fromStep are held to be
            // inverses on the steps.
            EXPECT_NEAR(r.type->fromStep(r.step), r.x, 1e-6) << "fromStep " << r.step;
        }
        for (const NudgeRow& r : f.nudges) {
            EXPECT_NEAR(r.type->nudge(r.x, r.delta, r.speed), r.expected, 1e-6)
                << "nudge x=" << r.x << " delta=" << r.delta << " speed=" << r.speed;
        }
    }

    std::unique_ptr<varnel::test::CommaLocale> m_comma;
};

// Continuous types with a linear, squared or power curve between the normalised position and the
// value.
TEST_P(ParameterTypeTest, FloatFamily)
{
    // Statics are built once, so when both locale runs share a process the second one uses objects
    // made in the first.
    static const qvParameterTypeFloat bipolar(-100, 100, "%", "%+.0f");
    static const qvParameterTypeFloat cents(-100, 100, "cents", "%+.1f");
    static const qvParameterTypePercent percent("%.0f");
    static const qvParameterTypeBiPercent biPercent("%+.1f");
    static const qvParameterTypeCutBoost cutBoost(12, "dB", "%+.1f");
    // Here 0.5 gives 1 + 9 * 0.5² = 3.25.
    static const qvParameterTypeSquared squared(1, 10, "x", "%.2f");
    // The square acts on the distance from the centre and keeps its sign: 0.75 is half way up, so
    // 12 * 0.5² = +3, and 0.25 gives -3.
    static const qvParameterTypeBiSquared biSquared(12, "semi", "%+.2f");
    // The exponent is log2(10), so half way gives a tenth of the maximum: 1000 * 0.5^3.321928 =
    // 100.
    static const qvParameterTypePower power(1000, 3.321928f, "%", "%.0f");

    // Linear parsing is (v - min) / (max - min): "12.5" in -100..100 gives 112.5 / 200 = 0.5625.
    // The nudge rows move by 0.005 at speed 1 and by 0.05 at speed 2, and 0.99 + 0.05 stops at 1.
    run({
        {
            {&bipolar, 0.5f, "0", "%"}, // a signed zero loses its sign
            {&bipolar, 0.75f, "+50", "%"},
            {&bipolar, 0.25f, "-50", nullptr},
            {&cents, 0.75f, "+50.0", "cents"},
            {&cents, 0.5f, "0.0", nullptr},
            {&percent, 0.5f, "50", "%"},
            {&biPercent, 0.5f, "0.0", "%"},
            {&biPercent, 1.0f, "+100.0", nullptr},
            {&cutBoost, 1.0f, "+12.0", "dB"},
            {&squared, 0.5f, "3.25", "x"},
            {&biSquared, 0.75f, "+3.00", "semi"},
            {&biSquared, 0.25f, "-3.00", nullptr},
            {&biSquared, 0.5f, "0.00", nullptr},
            {&power, 0.5f, "100", "%"},
        },
        {
            {&bipolar, "250", kCurrent, 1.0f}, // limited to the range
            {&bipolar, "-250", kCurrent, 0.0f},
            {&bipolar, "", kCurrent, kCurrent},
            {&bipolar, "abc", kCurrent, kCurrent},
            {&bipolar, nullptr, kCurrent, kCurrent},
            {&cents, "12.5", kCurrent, 0.5625f},
            {&cents, "  -50", kCurrent, 0.25f},
            {&percent, "25 %", kCurrent, 0.25f},
            {&squared, "3.25", kCurrent, 0.5f},
            {&biSquared, "-3", kCurrent, 0.25f},
            {&biSquared, "48", kCurrent, 1.0f},
            {&power, "100", kCurrent, 0.5f},
            {&power, "", kCurrent, kCurrent},
        },
        {
            {&bipolar, 0.75f, 50.0},
            {&squared, 0.5f, 3.25},
            {&biSquared, 0.25f, -3.0},
            {&power, 0.5f, 100.0},
            {&power, 1.0f, 1000.0},
        },
        {},
        {
            {&bipolar, 0.5f, 1, 1, 0.505f},
            {&bipolar, 0.5f, -1, 2, 0.45f},
            {&bipolar, 0.99f, 1, 2, 1.0f},
        },
    });
    // Zero steps marks a continuous type, which is why the step table above is empty.
    EXPECT_EQ(bipolar.stepCount(), 0);
    EXPECT_TRUE(bipolar.attribute());
    EXPECT_FALSE(cutBoost.attribute());

    char out[qvParameterType::TextSize];
    cents.formatWithUnit(out, 0.75f);
    EXPECT_STREQ(out, "+50.0 cents");
}

// Logarithmic ranges, whose texts choose a unit prefix by size and whose parser accepts such
// prefixes, also in place of the decimal point as in "2k5".
TEST_P(ParameterTypeTest, Exp)
{
    // Without a format the type picks decimals and prefix itself: 20000 shows as "20.0" with
    // "kHz".
    static const qvParameterTypeExp hz(20, 20000, "Hz", nullptr);
    static const qvParameterTypeExp highHz(1000, 20000, "Hz", nullptr);
    static const qvParameterTypeExp seconds(0.001f, 10, "s", nullptr);
    static const qvParameterTypeExp micro(1e-6f, 1e-3f, "s", nullptr);
    static const qvParameterTypeExp formatted(20, 20000, "Hz", "%.1f");
    // A value v lies at ln(v / min) / ln(max / min). Both the hz and micro ranges span a ratio of
    // 1000, so they share k; 1500 Hz gives ln(75) / ln(1000), about 0.625.
    const double k = std::log(1000.0);
    const float at1500 = float(std::log(1500.0 / 20.0) / k);
    const float at2ms5 = float(std::log(0.0025 / 0.001) / std::log(10000.0));

    // A number below the range is tried again times 1000, so "5" in 1000..20000 becomes 5000, but
    // a text that matches the minimum's own display is taken as the minimum first. "0" has no
    // logarithm and keeps the current position.
    run({
        {
            {&hz, 0.0f, "20.0", "Hz"},
            {&hz, 1.0f, "20.0", "kHz"},
            {&hz, at1500, "1.50", "kHz"},
            {&seconds, at2ms5, "2.50", "ms"},
            {&formatted, 1.0f, "20000.0", "Hz"}, // with a format: unscaled, plain unit
        },
        {
            {&hz, "1k", kCurrent, float(std::log(50.0) / k)},
            {&hz, "2k5", kCurrent, float(std::log(125.0) / k)},
            {&hz, "2.5k", kCurrent, float(std::log(125.0) / k)},
            {&hz, "2,5k", kCurrent, float(std::log(125.0) / k)},
            {&hz, "1.5 kHz", kCurrent, at1500},
            {&micro, "4.7u", kCurrent, float(std::log(4.7) / k)},
            {&seconds, "1.00 ms", kCurrent, 0.0f}, // the bottom's own text: not 1000 x it
            {&highHz, "5", kCurrent, float(std::log(5.0) / std::log(20.0))}, // read as 5k
            {&highHz, "0.1", kCurrent, 0.0f},   // 100 is still below: min
            {&hz, "50000k", kCurrent, 1.0f},    // 50 M, 50 k: both above: max
            {&hz, "", kCurrent, kCurrent},
            {&hz, "xyz", kCurrent, kCurrent},
            {&hz, "0", kCurrent, kCurrent},
        },
        {
            {&hz, 0.0f, 20.0},
            {&hz, 0.5f, 20.0 * std::sqrt(1000.0)},
            {&hz, 1.0f, 20000.0},
        },
        {},
        {},
    });
}

// Times in seconds, shown as ms or s by size, on a logarithmic range or, when the minimum is 0, on
// one with a linear start.
TEST_P(ParameterTypeTest, Sec)
{
    static const qvParameterTypeSec sec(0.1f, 20);
    // A logarithmic curve cannot begin at 0, so the first 0.02 of the travel is linear up to 5 ms,
    // a slope of 0.25 s. "2.5ms" therefore reads as 0.0025 / 0.25 = 0.01.
    static const qvParameterTypeSec linearStart(0, 5);
    // The range 0.1..20 s spans a ratio of 200; 500 ms is 5 times the minimum, so it lies at ln(5)
    // / ln(200), about 0.304.
    const double k = std::log(200.0);
    const float at500ms = float(std::log(5.0) / k);
    const float at1500ms = float(std::log(15.0) / k);
    const float at250ms = float(std::log(2.5) / k);

    // A bare number counts as seconds, so "0.25" and "250ms" agree. Unlike in the Exp test, "0" is
    // limited to the minimum, while "ms" without a number keeps the current position.
    run({
        {
            {&sec, at500ms, "500", "ms"},
            {&sec, at1500ms, "1.50", "s"},
            {&sec, 1.0f, "20.0", "s"},
            {&linearStart, 0.02f, "5", "ms"},
            {&linearStart, 1.0f, "5.00", "s"},
        },
        {
            {&sec, "250ms", kCurrent, at250ms},
            {&sec, "0.25", kCurrent, at250ms},
            {&sec, "500 ms", kCurrent, at500ms},
            {&sec, "1000", kCurrent, 1.0f}, // limited to max
            {&sec, "0", kCurrent, 0.0f},
            {&sec, "", kCurrent, kCurrent},
            {&sec, "ms", kCurrent, kCurrent},
            {&linearStart, "2.5ms", kCurrent, 0.01f}, // on the linear start: v / slope
            {&linearStart, "5", kCurrent, 1.0f},
        },
        {
            {&linearStart, 0.01f, 0.0025},
            {&linearStart, 0.02f, 0.005}, // both pieces meet here
            {&linearStart, 0.0199f, 0.004975},
            {&linearStart, 1.0f, 5.0},
            {&sec, 0.0f, 0.1},
            {&sec, 1.0f, 20.0},
        },
        {},
        {},
    });
}

// Level scale with value = 12 + 40 * log10(position): 0.1 gives -28 dB and 0.5 gives -0.0412 dB.
TEST_P(ParameterTypeTest, Decibel)
{
    const qvParameterTypedB& db = k7types::level12dB;

    // Parsing inverts that curve: "0" gives 10^(-12/40) = 10^-0.3, about 0.501. Position 0 has no
    // finite level, so it shows "-Inf" and toValue returns -200.
    run({
        {
            {&db, 1.0f, "+12.0", "dB"},
            {&db, 0.5f, "0.0", "dB"}, // -0.04 dB prints -0.0, then unsigned
            {&db, 0.0f, "-Inf", nullptr},
            {&db, 0.1f, "-28.0", nullptr},
        },
        {
            {&db, "0", kCurrent, float(std::pow(10.0, -0.3))},
            {&db, "+12", kCurrent, 1.0f},
            {&db, "20", kCurrent, 1.0f},      // limited to max
            {&db, "-120", kCurrent, 0.0f},    // below min
            {&db, "-28.0", kCurrent, 0.1f},
            {&db, "-Inf", kCurrent, 0.0f}, // its own text below minimum reads back
            {&db, "", kCurrent, kCurrent},
        },
        {
            {&db, 1.0f, 12.0},
            {&db, 0.5f, 12.0 - 12.0412},
            {&db, 0.1f, -28.0},
            {&db, 0.0f, -200.0},
        },
        {},
        {},
    });
    EXPECT_FALSE(db.attribute());
    EXPECT_NEAR(db.toNormalised(-28.0f), 0.1f, 1e-6);
    // Levels under the bottom of the scale go to exactly 0, those over the top to exactly 1, hence
    // EXPECT_EQ.
    EXPECT_EQ(db.toNormalised(-101.0f), 0.0f);
    EXPECT_EQ(db.toNormalised(40.0f), 1.0f);

    char out[qvParameterType::TextSize];
    k7types::level6dB.formatWithUnit(out, 1.0f);
    EXPECT_STREQ(out, "+6.0 dB");
}

// Whole-number types, including the one with a word for its zero step and the on/off switch.
TEST_P(ParameterTypeTest, IntFamily)
{
    const qvParameterTypeInt& semi = k7types::masterTranspose; // -24..24 "semi"
    static const qvParameterTypeInt cc(0, 119, nullptr, nullptr);
    static const qvParameterTypeInt range24(0, 24, nullptr, nullptr);
    static const qvParameterTypeInt small(1, 8, nullptr, nullptr);
    const qvParameterTypeOff123& channel = k7types::midiChannel; // 16 "OMNI"
    const qvParameterTypeOnOff& onOff = k7types::onOff;
    // +12 lies 36 steps above -24 in a range of 48 steps, so at 0.75.
    const float at12 = 36.0f / 48.0f;

    // The switch turns on only above 0.5. It is also the type here whose parser does not keep the
    // current position on null: it gives Off.
    run({
        {
            {&semi, at12, "+12", "semi"},
            {&semi, 0.5f, "0", "semi"},
            {&semi, 0.0f, "-24", nullptr},
            {&cc, 1.0f, "119", ""},
            {&channel, 0.0f, "OMNI", ""},
            {&channel, 5.0f / 16.0f, "5", nullptr},
            {&onOff, 1.0f, "On", nullptr},
            {&onOff, 0.5f, "Off", nullptr},
            {&onOff, 0.51f, "On", nullptr},
        },
        {
            {&semi, "12", kCurrent, at12},
            {&semi, "+12 semi", kCurrent, at12},
            {&semi, "99", kCurrent, 1.0f},
            {&semi, "-99", kCurrent, 0.0f},
            {&semi, "twelve", kCurrent, kCurrent},
            {&channel, "OMNI", kCurrent, 0.0f},
            {&channel, " omni ", kCurrent, 0.0f},
            {&channel, "5", kCurrent, 5.0f / 16.0f},
            {&channel, "40", kCurrent, 1.0f},
            {&channel, "xyz", kCurrent, kCurrent},
            {&onOff, "On", kCurrent, 1.0f},
            {&onOff, "Off", kCurrent, 0.0f},
            {&onOff, "1", kCurrent, 1.0f},
            {&onOff, "0", kCurrent, 0.0f},
            {&onOff, nullptr, kCurrent, 0.0f},
        },
        {
            {&semi, at12, 12.0},
            {&channel, 1.0f, 16.0},
        },
        {
            {&semi, 0.5f, 0},
            {&semi, at12, 12},
            {&semi, 1.0f, 24},
            {&semi, 0.0f, -24},
            {&channel, 5.0f / 16.0f, 5},
            {&onOff, 1.0f, 1},
        },
        {
            {&semi, 0.5f, 1, 2, at12}, // 48 steps: the large step is 12
            {&semi, 0.5f, 1, 1, 25.0f / 48.0f},
            {&semi, at12, 2, 2, 1.0f}, // limited by fromStep
            {&cc, 0.0f, 1, 2, 10.0f / 119.0f},
            {&range24, 0.0f, 1, 2, 0.5f},
            {&small, 0.0f, 1, 2, 1.0f / 7.0f},
            {&channel, 0.0f, 1, 2, 1.0f / 16.0f},
            {&onOff, 0.0f, 1, 2, 1.0f},
        },
    });
    // The large step depends on the number of steps: 119 give 10, 24 and 48 give 12, and the 7
    // steps of 1..8 give 1.
    EXPECT_EQ(cc.largeStep(), 10);
    EXPECT_EQ(range24.largeStep(), 12);
    EXPECT_EQ(small.largeStep(), 1);
    EXPECT_EQ(semi.stepCount(), 48);
    // Values no host should send still give a step of the range.
    EXPECT_EQ(semi.toStep(std::nanf("")), -24);
    // Far beyond the int range, so the limit has to apply before a conversion to int could
    // overflow.
    EXPECT_EQ(semi.toStep(1e30f), 24);

    char out[qvParameterType::TextSize];
    semi.formatWithUnit(out, at12);
    EXPECT_STREQ(out, "+12 semi");
    cc.formatWithUnit(out, 1.0f);
    EXPECT_STREQ(out, "119 "); // the space also without a unit
}

// Note numbers shown and read as names, with the octave number set by a static setting.
TEST_P(ParameterTypeTest, Note)
{
    const qvParameterTypeNote& note = k7types::note; // 0..127 "%s%d"
    // Step 128 lies past the last MIDI note and shows as "-", which also reads back to it.
    static const qvParameterTypeNote wide(0, 128, "%s%d");
    // In this range "-" reads as the bottom, so the dash does not stand for one fixed number.
    static const qvParameterTypeNote signedRange(-12, 12, "%s%d");
    const float at60 = 60.0f / 127.0f;

    // With the octave setting at 3, C3 is 60, so "c#4" is 60 + 12 + 1 = 73 and "Bb2" is 58. "g9"
    // would be 139 and is limited to 127. A letter without an octave is not a note, so "c" keeps
    // the current position.
    run({
        {
            {&note, at60, "C3", ""},
            {&note, 61.0f / 127.0f, "C#3", nullptr},
            {&note, 0.0f, "C-2", nullptr},
            {&wide, 1.0f, "-", nullptr},
        },
        {
            {&note, "c#4", kCurrent, 73.0f / 127.0f},
            {&note, "C3", kCurrent, at60},
            {&note, " Bb2", kCurrent, 58.0f / 127.0f},
            {&note, "61", kCurrent, 61.0f / 127.0f},
            {&note, "g9", kCurrent, 1.0f}, // limited to the range
            {&note, "c", kCurrent, kCurrent},
            {&note, "xyz", kCurrent, kCurrent},
            {&wide, "-", kCurrent, 1.0f},
            {&signedRange, "-", kCurrent, 0.0f},
        },
        {
            {&note, at60, 60.0},
        },
        {
            {&note, at60, 60},
        },
        {},
    });

    char out[qvParameterType::TextSize];
    // The setting names the octave of note 60, and parsing has to follow it, or a displayed name
    // would read back an octave off.
    qvParameterTypeNote::setOctaveSetting(4);
    note.format(out, at60);
    EXPECT_STREQ(out, "C4");
    EXPECT_NEAR(note.parse("C4", kCurrent), at60, 1e-6);
    // With 0 the plain number is shown instead of a name.
    qvParameterTypeNote::setOctaveSetting(0);
    note.format(out, at60);
    EXPECT_STREQ(out, "60");
    // A setting of 0 reads octaves as with 3.
    EXPECT_NEAR(note.parse("C3", kCurrent), at60, 1e-6);
}

// Lists of named items split at "|", one item per step.
TEST_P(ParameterTypeTest, String)
{
    const qvParameterTypeString& priority = k7types::priority; // Low|Normal|High
    // An explicit step count wins over the two items: 4 steps make 0.25 step 1 ("B"), and steps
    // without an item show an empty text.
    static const qvParameterTypeString fixedSteps("A|B", 4);

    // Parsing ignores case and spaces and accepts the start of an item, so "hi" finds "High" at 2
    // / 2 = 1.0.
    run({
        {
            {&priority, 0.5f, "Normal", ""},
            {&priority, 0.0f, "Low", nullptr},
            {&priority, 1.0f, "High", nullptr},
            {&fixedSteps, 1.0f, "", nullptr}, // step 4 is beyond the last item
        },
        {
            {&priority, "hi", kCurrent, 1.0f},
            {&priority, "n o r", kCurrent, 0.5f},
            {&priority, "  LOW", kCurrent, 0.0f},
            {&priority, "Normal", kCurrent, 0.5f},
            {&priority, "xyz", kCurrent, kCurrent},
            {&priority, "", kCurrent, kCurrent},
            {&priority, nullptr, kCurrent, kCurrent},
        },
        {
            {&priority, 1.0f, 2.0},
        },
        {
            {&priority, 0.0f, 0},
            {&priority, 0.5f, 1},
            {&priority, 1.0f, 2},
            {&fixedSteps, 0.25f, 1},
        },
        {
            {&priority, 0.0f, 1, 2, 0.5f}, // large step 1
            {&priority, 1.0f, 1, 1, 1.0f},
        },
    });
    int n = 0;
    const char* const* items = priority.items(n);
    // An ASSERT, since the next line indexes the array.
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(items[1], "Normal");
    EXPECT_EQ(fixedSteps.stepCount(), 4);
    EXPECT_EQ(k7types::patchOutputBus.stepCount(), 32);
    int m = 0;
    // 32 steps mean 33 items, so index 32 is the last one.
    EXPECT_STREQ(k7types::patchOutputBus.items(m)[32], "Out 32");
}

// Pan position as a side letter and a distance of 0..100 from the centre.
TEST_P(ParameterTypeTest, Pan)
{
    const qvParameterTypePan& pan = k7types::pan; // 100 "LCR"

    // The distance is |x - 0.5| * 200: 0.56 gives "R 12", and "-30" gives 0.5 - 30 / 200 = 0.35.
    // toValue drops the side, so 0.25 gives +50.
    run({
        {
            {&pan, 0.5f, "<C>", ""},
            {&pan, 0.25f, "L 50", nullptr},
            {&pan, 1.0f, "R 100", nullptr},
            {&pan, 0.56f, "R 12", nullptr},
        },
        {
            {&pan, "R 20", kCurrent, 0.6f},
            {&pan, "-30", kCurrent, 0.35f},
            {&pan, "l 50", kCurrent, 0.25f},
            {&pan, "R 500", kCurrent, 1.0f},
            {&pan, "C", kCurrent, 0.5f},
            {&pan, "20", kCurrent, 0.6f}, // a bare number is to the right
            {&pan, "", kCurrent, kCurrent},
        },
        {
            {&pan, 0.25f, 50.0},
        },
        {},
        {},
    });
}

INSTANTIATE_TEST_SUITE_P(Locales, ParameterTypeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // Names the two runs in the test output; GoogleTest allows only
                             // letters, digits and underscores here.
                             return std::string(info.param ? "CommaDecimal" : "StartLocale");
                         });

// Checks the text helpers directly, apart from the parameter types.
TEST(CLocaleText, FormatsAndReadsWithPointUnderCommaLocale)
{
    varnel::test::CommaLocale comma;
    VARNEL_REQUIRE_COMMA_LOCALE(comma);
    char out[64];
    k7FormatC(out, sizeof out, "%.8f", 0.5);
    EXPECT_STREQ(out, "0.50000000");
    float f = 0.0f;
    ASSERT_TRUE(k7ReadFloat("0.75", f));
    EXPECT_EQ(f, 0.75f);
    const char* end = nullptr;
    // Leading spaces and an exponent are read, and end is left on the first character that is not
    // part of the number.
    ASSERT_TRUE(k7ReadFloat("  -1.5e2x", f, &end));
    EXPECT_EQ(f, -150.0f);
    EXPECT_EQ(*end, 'x');
    EXPECT_FALSE(k7ReadFloat("nan", f));
    int i = 0;
    EXPECT_FALSE(k7ReadInt("x1", i));
    ASSERT_TRUE(k7ReadInt("99999999999", i));
    // Too large a number still counts as read and is limited to the largest int.
    EXPECT_EQ(i, 2147483647);
    k7FormatC(out, sizeof out, nullptr);
    EXPECT_STREQ(out, "");
}

} // namespace

