// GoogleTest main for every test executable: creates the Qt application
// object first (tests use signals, timers, settings and, for GUI tests, a
// QGuiApplication on the offscreen platform, a QApplication where widgets
// are made) and keeps the tests away from
// the user's own folders and settings, and from those of the test programs
// ctest runs beside this one: a client that goes empties the media cache of
// untitled sessions below the home folder, another program's files included.
// On a real X server every wait is bounded by at least half a minute
// (EventWait.h): a bound, never a pause.
#include "TestSupport/EventWait.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <clocale>
#include <cstdlib>

#if defined(VARNEL_TEST_WIDGETS_APP)
#include <QApplication>
#elif defined(VARNEL_TEST_GUI_APP)
#include <QGuiApplication>
#endif

namespace {

/// The floor of every wait on a real X server (see EventWait.h).
constexpr int kXServerWaitFloorMs = 30000;

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);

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
