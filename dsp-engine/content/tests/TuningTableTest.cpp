// Scala scales and ".tun" tuning tables turned into 648-byte tables, checked
// against tunings computed by hand.
#include "ContentTestSupport.h"

#include "K7ContentManager/TuningTable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace tuningTableTest {

using Reader = char* (*)(char*, int*);

/// The table read from text, or null.
std::unique_ptr<K7TuningTable> readTable(Reader reader, const std::string& text)
{
    auto* bytes = new char[text.size() + 1];
    std::memcpy(bytes, text.data(), text.size());
    int size = int(text.size());
    std::unique_ptr<char[]> table(reader(bytes, &size));
    if (!table) {
        EXPECT_EQ(size, 0);
        return nullptr;
    }
    EXPECT_EQ(size, 648);
    auto out = std::make_unique<K7TuningTable>();
    std::memcpy(out.get(), table.get(), sizeof(K7TuningTable));
    return out;
}

// ---------------------------------------------------------------------------
// Scala

TEST(ScalaScale, TwelveToneEqualTemperamentDeviatesNowhere)
{
    std::string text = "! 12-tet.scl\n!\n12 tone equal temperament\n 12\n!\n";
    for (int i = 1; i <= 12; ++i)
        text += " " + std::to_string(i * 100) + ".0\n";
    const auto table = readTable(&k7ReadScala, text);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->count, 12);
    EXPECT_EQ(table->reserved, 0);
    EXPECT_STREQ(table->name, "12 tone equal temperament");
    for (int i = 0; i < 128; ++i)
        EXPECT_NEAR(table->entries[i], 0.0f, 1e-6) << i;
}

// Just major scale; semitones of each ratio worked out by hand
// (12 x log2(ratio)), minus the degree number.
TEST(ScalaScale, AJustScaleGivesItsRatiosInSemitones)
{
    const auto table = readTable(&k7ReadScala,
                                 "! just.scl\n"
                                 "Just major\n"
                                 "7\n"
                                 "9/8\n5/4\n4/3\n3/2\n5/3\n15/8\n2/1\n");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->count, 7);
    const float expected[] = {0.0f, 1.039100f, 1.863137f, 1.980450f, 3.019550f, 3.843587f, 4.882687f, 5.0f};
    for (int i = 0; i <= 7; ++i)
        EXPECT_NEAR(table->entries[i], expected[i], 1e-5) << i;
    for (int i = 8; i < 128; ++i)
        EXPECT_EQ(table->entries[i], 0.0f) << i;
}

// What the Scala format allows, each read as Scala reads it.
TEST(ScalaScale, CommentsBlankLinesAndTrailingTextAreRead)
{
    struct Case
    {
        const char* name;
        std::string text;
        const char* description;
        float entry1; // the fifth, as a deviation from degree 1
    };
    const float fifth = 6.019550f; // 3/2: 12 x log2(1.5) - 1
    const std::vector<Case> cases = {
        {"ratio with text after it", "desc\n2\n3/2 perfect fifth\n2/1 octave\n", "desc", fifth},
        {"cents with text after it", "desc\n2\n700.0 cents\n1200.0\n", "desc", 6.0f},
        {"cents without a fraction", "desc\n2\n700.\n2\n", "desc", 6.0f},
        {"a whole number is a ratio", "desc\n2\n 3 ! a twelfth\n2\n", "desc", 12.0f * 1.5849625f - 1.0f},
        {"blank lines and comments anywhere", "! head\n\ndesc\n\n! count\n  2\n\n! first\n  3/2\n\n2/1\n", "desc",
         fifth},
        {"an empty description", "!\n\n2\n3/2\n2/1\n", "", fifth},
        {"carriage returns", "desc\r\n2\r\n3/2\r\n2/1\r\n", "desc", fifth},
        {"a line that is no pitch is skipped", "desc\n2\nfifth\n3/0\n-3/2\n3/2\n2/1\n", "desc", fifth},
        {"negative cents", "desc\n2\n-50.0\n1200.0\n", "desc", -1.5f},
        {"fewer degrees than counted", "desc\n3\n3/2\n", "desc", fifth},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto table = readTable(&k7ReadScala, c.text);
        ASSERT_NE(table, nullptr);
        EXPECT_STREQ(table->name, c.description);
        EXPECT_NEAR(table->entries[1], c.entry1, 1e-5);
    }
}

// A number read as another would play a wrong pitch without a word: "1e999"
// is no ratio of 1, and a ratio of 26 digits is not the one of 18 that fits.
TEST(ScalaScale, ADegreeWhoseNumberCannotBeReadExactlyIsRefusedWithAWarning)
{
    const float fifth = 6.019550f; // 3/2 as a deviation from degree 1
    for (const char* line : {"1e999", "2E3", "1.5e3", "12345678901234567890123456/1", "3/12345678901234567890123456"}) {
        SCOPED_TRACE(line);
        contenttest::LogCapture log;
        const auto table = readTable(&k7ReadScala, std::string("desc\n2\n") + line + "\n3/2\n2/1\n");
        ASSERT_NE(table, nullptr);
        EXPECT_NEAR(table->entries[1], fifth, 1e-5) << "the next line is degree 1";
        EXPECT_NEAR(table->entries[2], 10.0f, 1e-5);
        EXPECT_TRUE(log.saw(std::string("Scala scale: degree line refused, its number cannot be read exactly: ") + line));
    }
}

TEST(ScalaScale, ADegreeCountTheTableCannotHoldAnswersNull)
{
    auto scale = [](int count) {
        std::string text = "big\n" + std::to_string(count) + "\n";
        for (int i = 1; i <= count; ++i)
            text += std::to_string(i * 10) + ".0\n";
        return text;
    };
    EXPECT_EQ(readTable(&k7ReadScala, scale(200)), nullptr);
    EXPECT_EQ(readTable(&k7ReadScala, scale(128)), nullptr);
    EXPECT_EQ(readTable(&k7ReadScala, scale(0)), nullptr);
    EXPECT_EQ(readTable(&k7ReadScala, "desc\n99999999999999999999\n"), nullptr);
    EXPECT_EQ(readTable(&k7ReadScala, "desc\n-3\n"), nullptr);
    EXPECT_EQ(readTable(&k7ReadScala, "desc\nno count\n"), nullptr);
    EXPECT_EQ(readTable(&k7ReadScala, "! nothing but comments\n"), nullptr);
    EXPECT_EQ(readTable(&k7ReadScala, ""), nullptr);

    const auto full = readTable(&k7ReadScala, scale(127));
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->count, 127);
    EXPECT_NEAR(full->entries[127], 12.7f - 127.0f, 1e-4);
}

TEST(ScalaScale, ALongDescriptionIsCut)
{
    const auto table = readTable(&k7ReadScala, std::string(300, 'd') + "\n1\n2/1\n");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(std::string(table->name), std::string(127, 'd'));
}

// ---------------------------------------------------------------------------
// Tuning tables

/// "note N=C" lines for notes 0..last: equal temperament with a per-note
/// deviation of d(n) cents.
std::string tunNotes(int last, int (*deviation)(int))
{
    std::string text;
    for (int n = 0; n <= last; ++n)
        text += "note " + std::to_string(n) + "=" + std::to_string(n * 100 + deviation(n)) + "\n";
    return text;
}

TEST(TuningFile, NotesUpToTwelveRepeatWithPeriodTwelve)
{
    // Notes 0..12 with deviations n cents; note 12's own line is overwritten
    // by the repeat of note 0.
    const auto table = readTable(&k7ReadTun, "[Tuning]\n" + tunNotes(12, [](int n) { return n; }));
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->count, 12);
    for (int n = 0; n < 128; ++n)
        EXPECT_NEAR(table->entries[n], (n % 12) * 0.01f, 1e-6) << n;
}

TEST(TuningFile, AllNotesDefinedGiveCount127AndTheBaseShiftsThem)
{
    const auto plain = readTable(&k7ReadTun, tunNotes(127, [](int n) { return n % 2 ? -25 : 0; }));
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->count, 127);
    EXPECT_NEAR(plain->entries[0], 0.0f, 1e-6);
    EXPECT_NEAR(plain->entries[1], -0.25f, 1e-6);
    EXPECT_NEAR(plain->entries[127], -0.25f, 1e-6);

    // A base an octave above 8.1758 Hz: every later note 12 semitones up.
    const auto shifted = readTable(&k7ReadTun, "BaseFreq = 16.3515978313\n" + tunNotes(127, [](int) { return 0; }));
    ASSERT_NE(shifted, nullptr);
    for (int n : {0, 60, 127})
        EXPECT_NEAR(shifted->entries[n], 12.0f, 1e-4) << n;
    const auto atNoteZero = readTable(&k7ReadTun, "basefreq=8.1757989156\n" + tunNotes(127, [](int) { return 0; }));
    ASSERT_NE(atNoteZero, nullptr);
    EXPECT_NEAR(atNoteZero->entries[69], 0.0f, 1e-4);
}

TEST(TuningFile, NotesOutsideTheTableOrTooFarOffAreIgnored)
{
    const auto table = readTable(&k7ReadTun,
                                 "note 128=12800\n"     // no such note
                                 "note -1=0\n"          // no such note
                                 "note 5=10500\n"       // 100 semitones off: refused
                                 "note 6=-9399\n"       // 99.99 below: kept
                                 "Note 7 = 750\n"       // spaces and case
                                 "note 8=nan\n"         // no number
                                 "something else\n"
                                 "note 3=300.5\r\n");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->count, 7);
    EXPECT_NEAR(table->entries[3], 0.005f, 1e-6);
    EXPECT_EQ(table->entries[5], 0.0f);
    EXPECT_NEAR(table->entries[6], -99.99f, 1e-4);
    // The period of 7 repeats notes 0..6 from 7 on.
    EXPECT_NEAR(table->entries[7], table->entries[0], 1e-6);
    EXPECT_NEAR(table->entries[10], 0.005f, 1e-6);
    EXPECT_NEAR(table->entries[13], -99.99f, 1e-4);
}

TEST(TuningFile, WithoutAValidNoteThereIsNoTable)
{
    EXPECT_EQ(readTable(&k7ReadTun, "; only a name\n[Tuning]\nbasefreq=440\n"), nullptr);
    EXPECT_EQ(readTable(&k7ReadTun, "note 200=20000\nnote 1=99999\n"), nullptr);
    // Note 0 alone repeats with a period of 0 notes: no table.
    EXPECT_EQ(readTable(&k7ReadTun, "note 0=0\n"), nullptr);
    EXPECT_EQ(readTable(&k7ReadTun, "note 0=25\nnote 130=13000\n"), nullptr);
    EXPECT_EQ(readTable(&k7ReadTun, ""), nullptr);
}

TEST(TuningFile, TheNameIsTheFirstLongCommentUnlessASeparatorFollows)
{
    struct Case
    {
        const char* comments;
        const char* name;
    };
    const Case cases[] = {
        {"; First name\n; Second comment\n", " First name"},
        {";\n; After a separator\n; Later\n", " After a separator"},
        {"; First\n;\n; Replaced once\n;\n; Not again\n", " Replaced once"},
        {";a\n", ""}, // too short to be a name
    };
    for (const Case& c : cases) {
        const auto table = readTable(&k7ReadTun, std::string(c.comments) + "note 0=0\nnote 12=1200\n");
        ASSERT_NE(table, nullptr) << c.comments;
        EXPECT_STREQ(table->name, c.name) << c.comments;
    }
}

} // namespace tuningTableTest
