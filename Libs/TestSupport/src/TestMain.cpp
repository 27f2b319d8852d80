// GoogleTest main for every test executable: creates the Qt application
// object first (tests use signals, timers, settings and, for GUI tests, a
// QGuiApplication on the offscreen platform, a QApplication where widgets
// are made) and keeps the tests away from
// the user's own folders and settings, and from those of the test programs
// ctest runs beside this one: a client that goes empties the media cache of
// untitled sessions below the home folder, another program's files included.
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
    // Numbers are read and written in the C locale whatever the user's locale.
    std::setlocale(LC_NUMERIC, "C");
    return RUN_ALL_TESTS();
}
