// The application's start in this process, with the program's own splash
// scene: a log handler records, at every "Startup:" line the splash writes,
// what the scene's status text shows and the splash's progress, so the
// steps are seen in the order the user sees them. Once the start is
// complete the splash is gone.

#include "VEXA.h"
#include "gui/DeclarativeSplashScreen.h"
#include "gui/VEXADeclarativeView.h"

#include "TestSupport/QuickItems.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QQuickItem>

#include <vector>

namespace {

/// One start-up step as the splash showed it.
struct ShownStep
{
    QString logged;
    QString shown;
    float progress;
};

std::vector<ShownStep>* g_steps = nullptr;

DeclarativeSplashScreen* openSplash()
{
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* splash = qobject_cast<DeclarativeSplashScreen*>(window))
            return splash;
    return nullptr;
}

void recordStep(QtMsgType, const QMessageLogContext&, const QString& text)
{
    if (!g_steps || !text.startsWith(QLatin1String("Startup: ")))
        return;
    DeclarativeSplashScreen* splash = openSplash();
    QQuickItem* status = splash && splash->view()->rootObject()
                             ? varnel::test::findItem(splash->view()->rootObject(), QStringLiteral("statusText"))
                             : nullptr;
    g_steps->push_back({text, status ? status->property("text").toString() : QStringLiteral("(no scene)"),
                        splash ? splash->progress() : -1.0f});
}

/// The user's folders in a temporary one (QStandardPaths' test mode follows
/// $HOME) for the scope.
class TemporaryHome
{
public:
    TemporaryHome() : m_old(qgetenv("HOME")) { qputenv("HOME", m_dir.path().toUtf8()); }
    ~TemporaryHome() { qputenv("HOME", m_old); }

private:
    varnel::test::TempDir m_dir;
    QByteArray m_old;
};

TEST(Start, TheSplashShowsEveryStepsMessageInOrderAndGoesWhenComplete)
{
    TemporaryHome home;
    std::vector<ShownStep> steps;
    {
        VEXA vexa;
        g_steps = &steps;
        const QtMessageHandler previous = qInstallMessageHandler(recordStep);
        vexa.initialize(nullptr);
        qInstallMessageHandler(previous);
        g_steps = nullptr;
        // Closed at "Complete", it deletes itself.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(openSplash(), nullptr);
    }

    const struct
    {
        float progress;
        const char* message;
    } expected[] = {
        {0.1f, "Creating Host"},       {0.2f, "Initializing the File System"}, {0.3f, "Initializing Client"},
        {0.4f, "Initializing Plugins"}, {0.5f, "Initializing Content"},         {0.6f, "Initializing Control Layer"},
        {0.7f, "Initializing Host"},    {0.9f, "Initializing GUI"},             {0.95f, "Updating Observers"},
        {1.0f, "Complete"},
    };
    ASSERT_EQ(steps.size(), std::size(expected));
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(expected[i].message);
        EXPECT_TRUE(steps[i].logged.endsWith(QLatin1String(expected[i].message))) << steps[i].logged.toStdString();
        EXPECT_EQ(steps[i].shown, QString::fromLatin1(expected[i].message));
        EXPECT_FLOAT_EQ(steps[i].progress, expected[i].progress);
    }
}

} // namespace
