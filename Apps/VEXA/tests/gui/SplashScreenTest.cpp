// The splash window with the program's own scene (from its resources) and
// with scenes of the test's own: the progress clamp, the status text that
// reaches the scene, where setup puts the window, the click rule, and the
// start going on without a splash whose scene fails or never calls setup.

#include "gui/DeclarativeSplashScreen.h"
#include "gui/QmlTypes.h"
#include "gui/VEXADeclarativeView.h"

#include "TestSupport/EventWait.h"
#include "TestSupport/MessageCapture.h"
#include "TestSupport/QuickItems.h"
#include "TestSupport/Screenshots.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPointer>
#include <QQuickItem>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <limits>

namespace {

const QUrl kScene(QString::fromLatin1(DeclarativeSplashScreen::kSceneUrl));

class SplashScreen : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { registerQmlTypes(); }

    /// A scene of the test's own, written to a file.
    QUrl sceneFile(const char* name, const QByteArray& qml)
    {
        return QUrl::fromLocalFile(m_dir.writeFile(QString::fromLatin1(name), qml));
    }

    varnel::test::TempDir m_dir;
};

TEST_F(SplashScreen, ProgressIsClampedToZeroToOneAndToldOncePerChange)
{
    DeclarativeSplashScreen splash(kScene, nullptr);
    struct Case
    {
        float given;
        float stored;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {{0.5f, 0.5f}, {-0.5f, 0.0f}, {0.25f, 0.25f}, {nan, 0.0f}, {2.0f, 1.0f},
                          {0.0f, 0.0f}, {inf, 1.0f},   {1.0f, 1.0f},   {-inf, 0.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "given " << c.given);
        const float before = splash.progress();
        QSignalSpy told(&splash, &DeclarativeSplashScreen::progressChanged);
        splash.setProgress(c.given);
        EXPECT_EQ(splash.progress(), c.stored);
        EXPECT_EQ(told.count(), c.stored == before ? 0 : 1);
        // The same value again says nothing.
        splash.setProgress(c.given);
        EXPECT_EQ(told.count(), c.stored == before ? 0 : 1);
    }
}

TEST_F(SplashScreen, TheProgramsSceneShowsTheStatusAndCentresTheWindow)
{
    QPointer<DeclarativeSplashScreen> splash = new DeclarativeSplashScreen(kScene, nullptr);
    // The scene's setup showed it, at the size of its picture, centred in
    // the screen's free area.
    ASSERT_TRUE(splash->isVisible());
    EXPECT_EQ(splash->size(), QSize(600, 400));
    const QRect free = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(splash->geometry().center(), free.center()) << "free area " << free.width() << "x" << free.height();
    QQuickItem* status = varnel::test::findItem(splash->view()->rootObject(), QStringLiteral("statusText"));
    ASSERT_NE(status, nullptr);

    QSignalSpy told(splash.data(), &DeclarativeSplashScreen::statusMsgChanged);
    splash->setProgress(0.4f, QStringLiteral("Initializing Plugins"));
    EXPECT_EQ(splash->statusMsg(), QStringLiteral("Initializing Plugins"));
    EXPECT_EQ(status->property("text").toString(), QStringLiteral("Initializing Plugins"));
    EXPECT_EQ(splash->progress(), 0.4f);
    // showMessage (the base's way) reaches the scene as well.
    splash->showMessage(QStringLiteral("Initializing Content"));
    EXPECT_EQ(status->property("text").toString(), QStringLiteral("Initializing Content"));
    EXPECT_EQ(told.count(), 2);
    splash->setStatusMsg(QStringLiteral("Initializing Content"));
    EXPECT_EQ(told.count(), 2);

    EXPECT_TRUE(splash->waitForFirstFrame(10000));
    varnel::test::saveScreenshot(splash->view()->grabFramebuffer(), QStringLiteral("SplashScreen-scene"));

    // Closed, it deletes itself.
    splash->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(splash.isNull());
}

TEST_F(SplashScreen, AClickHidesItOnlyOnceTheStartIsComplete)
{
    DeclarativeSplashScreen splash(kScene, nullptr);
    ASSERT_TRUE(splash.isVisible());
    // Where a user clicks: on the scene, which leaves the click to the window.
    const QPoint centre = splash.view()->rect().center();
    splash.setProgress(0.5f);
    QTest::mouseClick(splash.view(), Qt::LeftButton, Qt::NoModifier, centre);
    EXPECT_TRUE(splash.isVisible());
    splash.setProgress(1.0f);
    QTest::mouseClick(splash.view(), Qt::LeftButton, Qt::NoModifier, centre);
    EXPECT_FALSE(splash.isVisible());
}

TEST_F(SplashScreen, AStartGoesOnWithoutASplashWhoseSceneFailsOrNeverCallsSetup)
{
    struct Case
    {
        const char* file;
        QByteArray qml;
        /// What the log must say; empty when nothing.
        const char* logged;
    };
    const Case cases[] = {
        {"Quiet.qml", "import QtQuick 2.15\nRectangle { width: 600; height: 400 }\n", ""},
        {"Broken.qml", "import QtQuick 2.15\nRectangle {\n    width: 600\n    height: \n}\n", "Broken.qml:5"},
        {"Missing.qml", QByteArray(), "Missing.qml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const QUrl url = c.qml.isNull() ? QUrl::fromLocalFile(m_dir.filePath(QString::fromLatin1(c.file)))
                                        : sceneFile(c.file, c.qml);
        varnel::test::MessageCapture log;
        DeclarativeSplashScreen splash(url, nullptr);
        EXPECT_FALSE(splash.isVisible());
        // The start's steps still run, and return.
        splash.setProgress(0.1f, QStringLiteral("Creating Host"));
        EXPECT_EQ(splash.statusMsg(), QStringLiteral("Creating Host"));
        EXPECT_FALSE(splash.waitForFirstFrame(5000));
        if (*c.logged) {
            EXPECT_EQ(log.matching({QStringLiteral("The splash screen failed to load:"), QString::fromLatin1(c.logged)})
                          .size(),
                      1)
                << log.messages().join('\n').toStdString();
        } else {
            EXPECT_FALSE(log.saw(QStringLiteral("failed to load")));
        }
        EXPECT_TRUE(log.saw(QStringLiteral("Startup: 0.1 Creating Host")));
    }
}

} // namespace
