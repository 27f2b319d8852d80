// The main window as a user meets it, on a real X server (Xvfb, Mesa):
// keys typed by xdotool reach the window-wide shortcuts only in the groups
// that allow them, Ctrl+Z undoes a tempo change, and the main scene draws
// the view space's colour where its marker item lies. Screenshots of every
// probed frame are kept as artefacts.

#include "GuiRig.h"

#include "controller/ShortcutController.h"
#include "gui/QmlTypes.h"
#include "gui/VEXADeclarativeView.h"

#include "Support/PropertyValues.h"

#include "StateMap/StateTranslator/ActionTriggerTranslator.h"
#include "TestSupport/EventWait.h"
#include "TestSupport/QuickItems.h"
#include "TestSupport/Screenshots.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QQuickItem>
#include <QStandardPaths>

namespace {

using guitest::GuiRig;
using guitest::Reaction;

class OnAnXServer : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { registerQmlTypes(); }

    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run under xvfb-run (ctest does)";
        ASSERT_FALSE(QStandardPaths::findExecutable("xdotool").isEmpty()) << "xdotool is missing (scripts/dev.sh)";
    }

    /// Shows the window and gives it the keyboard, as a click would.
    static void showAndFocus(VEXAGUI* gui)
    {
        gui->show();
        ASSERT_TRUE(varnel::test::processEventsUntil([gui] { return gui->isVisible() && gui->windowHandle(); }));
        xdotool({"windowfocus", "--sync", QString::number(gui->winId())});
        ASSERT_TRUE(varnel::test::processEventsUntil([gui] { return QApplication::activeWindow() == gui; }, 10000))
            << "the window never became active";
    }

    /// Runs xdotool while the event loop keeps running.
    static void xdotool(const QStringList& arguments)
    {
        QProcess tool;
        tool.start(QStringLiteral("xdotool"), arguments);
        ASSERT_TRUE(varnel::test::processEventsUntil([&tool] { return tool.state() == QProcess::NotRunning; }, 10000));
        ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
    }

    static void type(const char* keys) { xdotool({"key", "--clearmodifiers", QString::fromLatin1(keys)}); }
};

TEST_F(OnAnXServer, ShortcutsTypedOnTheKeyboardFollowTheShortcutGroups)
{
    GuiRig rig;
    VEXAGUI* gui = rig.gui;
    showAndFocus(gui);
    Property* metronome = rig.property("/Client/Arranger/Metronome");
    // The request as the instruments node offers it (this client has no
    // plug-ins, so no such node).
    Property* create = rig.property("/Client/Instruments/CreateInstrument");
    create->setState(ActionTriggerTranslator::createInitialState(false, false, "", ""), true);
    int creations = 0;
    Reaction counted(create, [&creations] { ++creations; });

    // Recording: the metronome may be switched, a new instrument not. (A
    // take needs a running audio device; the group is what counts here.)
    ShortcutController* groups = gui->shortcutController();
    groups->pushShortcutGroup(ShortcutController::RecordingGroup);
    const bool before = controllers::isOn(metronome);
    type("shift+m");
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return controllers::isOn(metronome) != before; }, 10000))
        << "Shift+M did not switch the metronome";
    type("n");
    // A key typed after N: once it has arrived, N has been handled.
    type("shift+m");
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return controllers::isOn(metronome) == before; }, 10000));
    EXPECT_EQ(creations, 0) << "N created an instrument while recording";
    groups->popShortcutGroup(ShortcutController::RecordingGroup);
    // Outside a take, N asks for an instrument.
    type("n");
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return creations > 0; }, 10000))
        << "N never reached the window";

    // Back in the default group: Ctrl+Z undoes a tempo change.
    ASSERT_EQ(groups->currentGroup(), ShortcutController::DefaultGroup);
    Property* tempo = rig.property("/Client/Conductor/Tempo");
    const float original = controllers::normalized(tempo);
    controllers::setNormalized(tempo, original > 0.5f ? 0.25f : 0.75f);
    ASSERT_NE(controllers::normalized(tempo), original);
    type("ctrl+z");
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return controllers::normalized(tempo) == original; }, 10000))
        << "Ctrl+Z did not undo the tempo change";
}

TEST_F(OnAnXServer, TheMainSceneShowsTheViewSpaceInItsMarker)
{
    GuiRig rig;
    VEXAGUI* gui = rig.gui;
    showAndFocus(gui);
    VEXADeclarativeView* view = gui->view();
    QQuickItem* marker = varnel::test::findItem(view->rootObject(), "viewSpaceMarker");
    ASSERT_NE(marker, nullptr);
    const QPointF centre = varnel::test::centreInView(marker);
    // Well outside the marker: the scene's empty background.
    const QPointF outside(marker->width() * 3, marker->height() * 3);

    const struct
    {
        int viewSpace;
        const char* colour;
    } cases[] = {{1, "#2e8b57"}, {3, "#8a2be2"}, {0, "#3a7bd5"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.viewSpace);
        controllers::setInteger(rig.property("/Client/GUI/ViewSpace"), c.viewSpace);
        QImage frame;
        const bool drawn = varnel::test::processEventsUntil(
            [&] {
                frame = view->grabFramebuffer();
                return varnel::test::PixelProbe(frame).near(centre, QColor(c.colour));
            },
            10000);
        varnel::test::saveScreenshot(frame, QStringLiteral("MainScene-ViewSpace%1").arg(c.viewSpace));
        varnel::test::PixelProbe probe(frame);
        EXPECT_TRUE(drawn) << probe.describe(centre).toStdString() << ", expected " << c.colour;
        EXPECT_FALSE(probe.near(outside, QColor(c.colour))) << probe.describe(outside).toStdString();
    }
}

} // namespace
