// GoogleTest main for every test executable: creates the Qt application
// object first (tests use signals, timers, settings and, for GUI tests, a
// QGuiApplication on the offscreen platform, a QApplication where widgets
// are made) and keeps the tests away from
// the user's own folders and settings.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QStandardPaths>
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

    // Test mode sends QStandardPaths (and QSettings) to ~/.qttest.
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
