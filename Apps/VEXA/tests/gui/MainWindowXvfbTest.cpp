// The main window as a user meets it, on a real X server (Xvfb, Mesa):
// keys typed by xdotool reach the window-wide shortcuts only in the groups
// that allow them, Ctrl+Z undoes a tempo change, the view-space tab of the
// state is lit where its item lies, and the menu bar's texts can be read on
// the black window. Screenshots of every probed frame are kept as
// artefacts.

#include "GuiRig.h"

#include "controller/ShortcutController.h"
#include "gui/QmlTypes.h"
#include "gui/VEXADeclarativeView.h"

#include "Support/PropertyValues.h"

#include "StateMap/StateTranslator/ActionTriggerTranslator.h"

#include "XServerInput.h"

#include <gtest/gtest.h>

#include <QMenuBar>
#include <QScreen>
#include <QQuickItem>

#include <cstdlib>

namespace {

using guitest::GuiRig;
using guitest::Reaction;

class OnAnXServer : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { registerQmlTypes(); }
    void SetUp() override { ASSERT_TRUE(guitest::onAnXServer()); }
};

TEST_F(OnAnXServer, ShortcutsTypedOnTheKeyboardFollowTheShortcutGroups)
{
    GuiRig rig;
    VEXAGUI* gui = rig.gui;
    guitest::showAndFocus(gui);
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
    guitest::typeKeys("shift+m");
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return controllers::isOn(metronome) != before; }, 10000))
        << "Shift+M did not switch the metronome";
    guitest::typeKeys("n");
    // A key typed after N: once it has arrived, N has been handled.
    guitest::typeKeys("shift+m");
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return controllers::isOn(metronome) == before; }, 10000));
    EXPECT_EQ(creations, 0) << "N created an instrument while recording";
    groups->popShortcutGroup(ShortcutController::RecordingGroup);
    // Outside a take, N asks for an instrument.
    guitest::typeKeys("n");
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return creations > 0; }, 10000))
        << "N never reached the window";

    // Back in the default group: Ctrl+Z undoes a tempo change.
    ASSERT_EQ(groups->currentGroup(), ShortcutController::DefaultGroup);
    Property* tempo = rig.property("/Client/Conductor/Tempo");
    const float original = controllers::normalized(tempo);
    controllers::setNormalized(tempo, original > 0.5f ? 0.25f : 0.75f);
    ASSERT_NE(controllers::normalized(tempo), original);
    guitest::typeKeys("ctrl+z");
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return controllers::normalized(tempo) == original; }, 10000))
        << "Ctrl+Z did not undo the tempo change";
}

TEST_F(OnAnXServer, TheViewSpaceTabOfTheStateIsLitAndAClickChoosesAnother)
{
    GuiRig rig;
    guitest::showAndFocus(rig.gui);
    VEXADeclarativeView* view = rig.gui->view();
    Property* viewSpace = rig.property("/Client/GUI/ViewSpace");
    const char* const names[] = {"Choose", "Shape", "Play", "Edit", "Share"};
    const auto tab = [&](int space) {
        return varnel::test::findItem(view->rootObject(), QStringLiteral("viewSpace:%1").arg(names[space]));
    };
    for (int space = 0; space < 5; ++space)
        ASSERT_NE(tab(space), nullptr) << names[space];
    const QColor lit = tab(0)->property("litColor").value<QColor>();

    // The state, written elsewhere (a menu, a controller), lights its tab
    // and shows its page; the others stay unlit.
    for (const int space : {1, 3, 0}) {
        SCOPED_TRACE(space);
        controllers::setInteger(viewSpace, space);
        EXPECT_TRUE(guitest::framePixel(view, tab(space), guitest::besideLabel(tab(space)), lit, guitest::Pixel::Shows,
                                        QStringLiteral("ViewSpace%1").arg(space)));
        EXPECT_TRUE(guitest::framePixel(view, tab((space + 1) % 5), guitest::besideLabel(tab((space + 1) % 5)), lit,
                                        guitest::Pixel::DoesNotShow, QStringLiteral("ViewSpace%1").arg(space)));
        QQuickItem* page = varnel::test::findItem(view->rootObject(), QStringLiteral("view:%1").arg(names[space]));
        ASSERT_NE(page, nullptr);
        EXPECT_TRUE(page->isVisible());
    }
    // A click on a tab writes the state.
    guitest::SceneMouse mouse(view);
    mouse.click(tab(4));
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return controllers::integer(viewSpace) == 4; }, 10000));
}

// On a screen of 1024x640 (this program's) the window opens whole on it, not
// with its bottom (the home page's buttons among it) below the screen's edge.
TEST_F(OnAnXServer, TheWindowOpensWholeOnASmallScreen)
{
    GuiRig rig;
    guitest::showAndFocus(rig.gui);
    const QRect screen = rig.gui->screen()->availableGeometry();
    ASSERT_EQ(screen.size(), QSize(1024, 640)) << "the screen this program runs on";
    EXPECT_TRUE(screen.contains(rig.gui->geometry()))
        << rig.gui->width() << "x" << rig.gui->height() << " at " << rig.gui->x() << "," << rig.gui->y();
}

TEST_F(OnAnXServer, TheMenuBarsTextsStandOutFromTheBlackWindow)
{
    GuiRig rig;
    guitest::showAndFocus(rig.gui);
    QMenuBar* bar = rig.gui->menuBar();
    QAction* file = nullptr;
    for (QAction* action : bar->actions())
        if (action->text().remove('&') == QStringLiteral("File"))
            file = action;
    ASSERT_NE(file, nullptr);
    const QImage shot = rig.gui->grab().toImage();
    varnel::test::saveScreenshot(shot, QStringLiteral("MainWindow-MenuBar"));
    // The title's pixels: some must differ clearly from the bar behind it.
    const QRect title = bar->actionGeometry(file).translated(bar->mapTo(rig.gui, QPoint(0, 0)));
    const varnel::test::PixelProbe probe(shot);
    const QColor behind = probe.at(title.topLeft() + QPoint(1, 1));
    int contrasting = 0;
    for (int y = title.top(); y <= title.bottom(); ++y)
        for (int x = title.left(); x <= title.right(); ++x)
            if (std::abs(qGray(probe.at(QPointF(x, y)).rgb()) - qGray(behind.rgb())) > 96)
                ++contrasting;
    EXPECT_GT(contrasting, 10) << "\"File\" is drawn in the bar's own colour " << behind.name().toStdString();
}

} // namespace
