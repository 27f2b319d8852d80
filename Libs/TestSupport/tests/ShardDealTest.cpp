// The shards of a test program dealt by its tests' times: the longest apart,
// every test in exactly one shard, the user's own filter kept; and the
// program itself (this one, run again) running only its shard's tests.
#include "TestSupport/ShardDeal.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSet>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using varnel::test::dealTests;
using varnel::test::parseShard;
using varnel::test::parseTestTimes;
using varnel::test::secondsOf;
using varnel::test::TestTime;

// Parses a times text that the test expects to be valid. It uses EXPECT because ASSERT needs a
// function that returns void, so after a failure the caller still goes on with whatever was
// parsed.
std::vector<TestTime> timesOf(const std::string& text)
{
    std::vector<TestTime> times;
    std::string error;
    EXPECT_TRUE(parseTestTimes(text, times, error)) << error;
    return times;
}

/// The seconds each shard gets.
std::vector<int> loads(const std::vector<std::string>& tests, const std::vector<TestTime>& times, int shards)
{
    const std::vector<int> dealt = dealTests(tests, times, shards);
    // Each entry of dealt is used as an index here, so it must lie in 0 to shards - 1.
    std::vector<int> load(size_t(shards), 0);
    for (size_t i = 0; i < tests.size(); ++i)
        load[size_t(dealt[i])] += secondsOf(times, tests[i]);
    return load;
}

// Only the heaviest load is compared, so the cases do not depend on which shard gets which test.
// In the second case Far takes 60 s from the first line, while Near and Endless take 40 s each
// from the second. Dealt in turn to three shards, those two would share shard 1 for 80 s; dealt by
// time, no shard passes 60 s. In the third case, dealing in turn would put S.a and S.d beside
// S.huge, for 540 s.
TEST(ShardDeal, TheLongestTestsAreDealtApartWhereTakingThemInTurnPutsTwoInOneShard)
{
    const struct
    {
        const char* what;
        std::vector<std::string> tests;
        const char* times;
        int shards;
        /// The longest shard, as dealt.
        int longest;
    } cases[] = {
        // In turn: the first and the fifth in shard 0, 200 s.
        {"two long tests four apart", {"A.long", "A.b", "A.c", "A.d", "B.long", "B.f", "B.g", "B.h"},
         "100 *.long\n", 4, 100},
        // The table's rows by parameter, one pattern for a row.
        {"parameters", {"P/Open.Reads/Far", "P/Open.Reads/Near", "Q.a", "Q.b", "P/Open.Reads/Endless", "Q.c"},
         "60 P/Open.Reads/Far\n40 P/Open.Reads/*\n", 3, 60},
        // A test longer than the rest together has a shard of its own.
        {"one test longer than all others", {"S.a", "S.b", "S.huge", "S.c", "S.d"}, "# the longest\n500 S.huge\n20 S.*\n",
         2, 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<int> load = loads(c.tests, timesOf(c.times), c.shards);
        EXPECT_EQ(*std::max_element(load.begin(), load.end()), c.longest);
    }
}

TEST(ShardDeal, TestsOfEqualTimesAreDealtInTurnAsGoogleTestDealsThem)
{
    std::vector<std::string> tests;
    for (int i = 0; i < 11; ++i)
        tests.push_back("T.t" + std::to_string(i));
    // An empty list and one that gives every test 5 s must deal alike, since only differences in
    // time may change the order. With 11 tests and 4 shards, shards 0 to 2 get three tests each
    // and shard 3 gets two.
    for (const char* times : {"", "5 T.*\n"}) {
        const std::vector<int> dealt = dealTests(tests, timesOf(times), 4);
        for (size_t i = 0; i < tests.size(); ++i)
            EXPECT_EQ(dealt[i], int(i % 4)) << tests[i] << " with times \"" << times << "\"";
    }
}

// Song.OpenLarge fits both Song lines and takes 30 from the upper one, so narrow patterns belong
// above wide ones. The "?" stands for exactly one character, so Small1 matches and Small12 falls
// back to the unlisted time. Blank lines and lines starting with "#" are passed over.
TEST(ShardDeal, TheFirstLineThatMatchesGivesATestItsSecondsAndAnUnlistedTestHasOne)
{
    const std::vector<TestTime> times = timesOf("30 Song.Open*\n10 Song.*\n\n# skipped\n7 *.Small?\n");
    EXPECT_EQ(secondsOf(times, "Song.OpenLarge"), 30);
    EXPECT_EQ(secondsOf(times, "Song.Save"), 10);
    EXPECT_EQ(secondsOf(times, "Other.Small1"), 7);
    EXPECT_EQ(secondsOf(times, "Other.Small12"), varnel::test::kUnlistedTestSeconds);
}

TEST(ShardDeal, ALineThatMatchesNoTestIsNamed)
{
    const std::vector<TestTime> times = timesOf("30 Song.Open*\n20 Song.Renamed\n10 Gone.*\n2 *\n");
    // Patterns come back in the order of the file. The "*" line is not named, as it matches both
    // tests.
    EXPECT_EQ(varnel::test::unmatchedTimes(times, {"Song.OpenLarge", "Song.Save"}),
              (std::vector<std::string>{"Song.Renamed", "Gone.*"}));
}

TEST(ShardDeal, ALineOrAShardThatCannotBeReadIsRefusedWithWhere)
{
    // Refused are a count that is no plain number, a count out of range, a missing pattern, a
    // second pattern, and a ":", which separates patterns in a GoogleTest filter.
    for (const char* text : {"x Song.*", "0 Song.*", "86401 Song.*", "5", "5 Song.a Song.b", "5 Song.a:Song.b",
                             "-5 Song.*", "5x Song.*"}) {
        std::vector<TestTime> times;
        std::string error;
        EXPECT_FALSE(parseTestTimes(std::string("1 A.b\n") + text + "\n", times, error)) << text;
        EXPECT_EQ(error.rfind("line 2: ", 0), 0u) << error;
    }
    int index = -1;
    int count = -1;
    // Shards count from 0, so 3/3 is one past the last, which is 2/3.
    for (const char* shard : {"", "1", "3/3", "-1/3", "1/0", "a/3", "1/3x", "0/1001"})
        EXPECT_FALSE(parseShard(shard, index, count)) << shard;
    // No refused text may have touched the index, not even 3/3, whose two numbers can be read.
    EXPECT_EQ(index, -1);
    ASSERT_TRUE(parseShard("2/5", index, count));
    EXPECT_EQ(index, 2);
    EXPECT_EQ(count, 5);
}

/// This program's tests as it lists them with `environment` added: full
/// names, or its error output with "failed: " first if it did not end well.
QStringList listed(const QStringList& environment)
{
    QProcess program;
    QProcessEnvironment all = QProcessEnvironment::systemEnvironment();
    // ctest may have started this program with a shard and times of its own. If the child
    // inherited them, the list meant to hold every test would hold one shard's only.
    all.remove(QStringLiteral("GTEST_FILTER"));
    all.remove(QStringLiteral("VARNEL_TEST_SHARD"));
    all.remove(QStringLiteral("VARNEL_TEST_TIMES"));
    // The name ends at the first "=" and the rest is the value, so a value with a "=" in it stays
    // whole.
    for (const QString& entry : environment)
        all.insert(entry.section('=', 0, 0), entry.section('=', 1));
    program.setProcessEnvironment(all);
    // The child only lists its tests and runs none, so a test that calls this does not start
    // itself over and over.
    program.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_list_tests")});
    if (!program.waitForFinished(60000) || program.exitStatus() != QProcess::NormalExit || program.exitCode() != 0)
        return {"failed: " + QString::fromUtf8(program.readAllStandardError())};
    QStringList tests;
    QString suite;
    // GoogleTest prints a suite flush left with its dot, as "ShardDeal.", and its tests indented
    // below, so suite and name join to a full name. Anything after "#" describes a parameter and
    // is cut off. Lines with "Note:" come from the program's own main, which reports its shard on
    // the same output.
    for (const QString& line : QString::fromUtf8(program.readAllStandardOutput()).split('\n')) {
        const QString name = line.section('#', 0, 0).trimmed();
        if (name.isEmpty() || line.startsWith(QLatin1String("Note:")))
            continue;
        if (!line.startsWith(' '))
            suite = name;
        else
            tests << suite + name;
    }
    return tests;
}

TEST(ShardDeal, EachShardOfTheProgramListsItsOwnTestsAndTogetherTheyListEveryTestOnce)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString timesFile = dir.filePath(QStringLiteral("times.txt"));
    // Two tests of this file three apart, which three shards taken in turn
    // would put in one shard.
    const QString first = QStringLiteral("ShardDeal.TheLongestTestsAreDealtApartWhereTakingThemInTurnPutsTwoInOneShard");
    const QString fourth = QStringLiteral("ShardDeal.ALineOrAShardThatCannotBeReadIsRefusedWithWhere");
    {
        // The inner scope closes the file, so its lines are written out before a child program
        // reads them.
        QFile file(timesFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write((QStringLiteral("100 %1\n100 %2\n").arg(first, fourth)).toUtf8());
    }
    const struct
    {
        const char* what;
        QString filter;
    } cases[] = {{"every test", QString()}, {"the user's filter", QStringLiteral("ShardDeal.*:OwnHome*-*Refused*")}};
    const int shards = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The filter travels by the environment, as a user would set it, and the child's main
        // narrows that filter to the shard. The second case's "-*Refused*" leaves out the test
        // held in fourth, so there the check that the two long tests are apart holds by itself.
        const QStringList filter = c.filter.isEmpty() ? QStringList() : QStringList{"GTEST_FILTER=" + c.filter};
        const QStringList all = listed(filter);
        // A failed run gives a list of one entry and so stops here already, with its error output
        // in the message.
        ASSERT_GT(all.size(), shards) << all.join('\n').toStdString();
        ASSERT_FALSE(all.first().startsWith(QLatin1String("failed: "))) << all.first().toStdString();
        QStringList together;
        for (int shard = 0; shard < shards; ++shard) {
            const QStringList own = listed(filter + QStringList{QStringLiteral("VARNEL_TEST_SHARD=%1/%2").arg(shard).arg(shards),
                                                                "VARNEL_TEST_TIMES=" + timesFile});
            // A shard may list nothing, so the list is checked for being empty before its first
            // entry is read. The message after it is built only on failure, when there is an
            // entry.
            ASSERT_FALSE(!own.isEmpty() && own.first().startsWith(QLatin1String("failed: "))) << own.first().toStdString();
            EXPECT_FALSE(own.contains(first) && own.contains(fourth)) << "the two long tests in shard " << shard;
            together += own;
        }
        // Size and set are both needed: a test listed twice can hide a lost one in the size, and
        // the set alone does not show a test listed twice.
        EXPECT_EQ(together.size(), all.size()) << together.join('\n').toStdString();
        EXPECT_EQ(QSet<QString>(together.begin(), together.end()), QSet<QString>(all.begin(), all.end()));
    }
}

// The second case names a valid shard because main reads the times file only when a shard is set.
// In both cases main returns 1 before any test is listed, so the answer is the single "failed: "
// entry with the error output.
TEST(ShardDeal, AProgramGivenAShardOrTimesItCannotReadFailsWithWhy)
{
    const struct
    {
        QStringList environment;
        const char* said;
    } cases[] = {
        {{"VARNEL_TEST_SHARD=3/3"}, "VARNEL_TEST_SHARD=3/3 is no"},
        {{"VARNEL_TEST_SHARD=0/3", "VARNEL_TEST_TIMES=/nonexistent/times.txt"}, "cannot be read"},
    };
    for (const auto& c : cases) {
        const QStringList answer = listed(c.environment);
        ASSERT_EQ(answer.size(), 1) << c.said;
        EXPECT_TRUE(answer.first().startsWith(QLatin1String("failed: ")) && answer.first().contains(c.said))
            << answer.first().toStdString();
    }
}

} // namespace
