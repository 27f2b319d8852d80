// GoogleTest main for every test executable: creates the Qt application
// object first (tests use signals, timers, settings and, for GUI tests, a
// QGuiApplication on the offscreen platform, a QApplication where widgets
// are made) and keeps the tests away from
// the user's own folders and settings, and from those of the test programs
// ctest runs beside this one: a client that goes empties the media cache of
// untitled sessions below the home folder, another program's files included.
// On a real X server every wait is bounded by at least half a minute
// (EventWait.h): a bound, never a pause. Run as one of ctest's shards of the
// program, it runs the tests dealt to that shard (ShardDeal.h).
#include "TestSupport/EventWait.h"
#include "TestSupport/ShardDeal.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#if defined(VARNEL_TEST_WIDGETS_APP)
#include <QApplication>
#elif defined(VARNEL_TEST_GUI_APP)
#include <QGuiApplication>
#endif

namespace {

/// The floor of every wait on a real X server (see EventWait.h).
constexpr int kXServerWaitFloorMs = 30000;

/// With VARNEL_TEST_SHARD "<index>/<count>" (set by ctest, never with
/// GoogleTest's own GTEST_TOTAL_SHARDS), narrows the filter to the tests
/// dealt to that shard by the times listed in the file VARNEL_TEST_TIMES
/// names, if any. False, said on the error output, when either is unusable:
/// a shard that ran nothing would pass unnoticed.
bool narrowToShard()
{
    const char* shard = std::getenv("VARNEL_TEST_SHARD");
    if (!shard)
        return true;
    int index = 0;
    int count = 0;
    if (!varnel::test::parseShard(shard, index, count)) {
        std::fprintf(stderr, "VARNEL_TEST_SHARD=%s is no \"<index>/<count>\"\n", shard);
        return false;
    }
    std::vector<varnel::test::TestTime> times;
    if (const char* path = std::getenv("VARNEL_TEST_TIMES")) {
        std::ifstream file(path);
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::string error;
        if (!file || !varnel::test::parseTestTimes(text, times, error)) {
            std::fprintf(stderr, "VARNEL_TEST_TIMES: %s: %s\n", path, file ? error.c_str() : "cannot be read");
            return false;
        }
    }
    std::vector<std::string> tests;
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j)
            tests.push_back(std::string(suite.name()) + "." + suite.GetTestInfo(j)->name());
    }
    for (const std::string& pattern : varnel::test::unmatchedTimes(times, tests))
        std::fprintf(stderr, "Note: VARNEL_TEST_TIMES: \"%s\" matches none of the program's tests\n", pattern.c_str());
    const std::vector<int> dealt = varnel::test::dealTests(tests, times, count);
    int mine = 0;
    int seconds = 0;
    for (size_t i = 0; i < tests.size(); ++i) {
        if (dealt[i] == index) {
            ++mine;
            seconds += varnel::test::secondsOf(times, tests[i]);
        }
    }
    std::printf("Note: shard %d of %d: %d of the program's %d tests, listed at %d s in all.\n", index, count, mine,
                int(tests.size()), seconds);
    GTEST_FLAG_SET(filter, varnel::test::shardFilter(GTEST_FLAG_GET(filter), tests, dealt, index));
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!narrowToShard())
        return 1;

    // Test mode sends QStandardPaths (and QSettings) to ~/.qttest, below a
    // home folder of this program's own for its run.
    QTemporaryDir home(QDir::temp().filePath(QStringLiteral("varnel-test-home-XXXXXX")));
    if (home.isValid())
        qputenv("HOME", home.path().toUtf8());
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication::setOrganizationName("Qel Sound Labs");
    QCoreApplication::setApplicationName("Varnel");

#if defined(VARNEL_TEST_GUI_APP) || defined(VARNEL_TEST_WIDGETS_APP)
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
#if defined(VARNEL_TEST_WIDGETS_APP)
    QApplication app(argc, argv);
#elif defined(VARNEL_TEST_GUI_APP)
    QGuiApplication app(argc, argv);
#else
    QCoreApplication app(argc, argv);
#endif
#if defined(VARNEL_TEST_GUI_APP) || defined(VARNEL_TEST_WIDGETS_APP)
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        varnel::test::waitFloorMs() = kXServerWaitFloorMs;
#endif
    // Numbers are read and written in the C locale whatever the user's locale.
    std::setlocale(LC_NUMERIC, "C");
    return RUN_ALL_TESTS();
}
