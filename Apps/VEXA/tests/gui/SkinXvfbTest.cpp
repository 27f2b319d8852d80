// The skin as a new user meets it: the whole program in this process on a
// real X server (Xvfb, Mesa), the mouse given through the window system at
// the places the items' geometry gives, keys typed by xdotool. What the
// user did is checked in the states the skin writes (the same states undo,
// sessions and controllers see) and in the frame, by probing single pixels
// where the items lie. A screenshot of every probed frame is kept.

#include "StartPastHome.h"

#include "Arranger/SongArrangerController.h"
#include "Clips/ClipController.h"
#include "Session/SessionController.h"
#include "controller/ShortcutController.h"
#include "dsp/VEXAConductor.h"
#include "gui/QelDeclarativeDialog.h"

#include "StateMap/StateTranslator/MeterTranslator.h"
#include "TestSupport/MessageCapture.h"

#include "TestSupport/TestShotName.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QCursor>
#include <QPointer>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QWheelEvent>

#include <cmath>

namespace {

using guitest::Pixel;
using guitest::colourOf;
using guitest::ProgramRig;
using guitest::SceneMouse;

QString shotName(const char* step)
{
    return varnel::test::testShotName("Skin", step);
}

// Each test gets a new fixture object, so a fresh home directory, program and mouse. TearDown ends
// the program before the members are destroyed, which means its directory still exists while it
// shuts down. Tests act through mouse and read results through program.
class TheSkin : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test's body but still run TearDown, which
        // then resets an empty program pointer without harm.
        ASSERT_TRUE(guitest::onAnXServer());
        ASSERT_TRUE(home.isValid());
        start();
    }
    void TearDown() override { program.reset(); }

    // Both owning pointers are handed over as references and filled by the helper, so program and
    // mouse are valid only after this call.
    void start() { guitest::startPastHome(home, program, mouse); }
    // The home directory stays the same, so what the first run stored there is found by the
    // second. Item and Property pointers taken before the call belong to the old program; look
    // them up again afterwards.
    void restart() { start(); }

    // A missing item is reported as a non-fatal failure and returned as null, so callers that
    // dereference the result assert it first. Waits for an item that may not exist yet call
    // program->item() instead, because this method would record a failure at each poll.
    QQuickItem* item(const QString& name)
    {
        QQuickItem* found = program->item(name);
        EXPECT_NE(found, nullptr) << name.toStdString();
        return found;
    }
    // The tempo is in the state's own units (120, not a share between 0 and 1), which lets the
    // tests compare it with the text in the field.
    float tempo() { return controllers::unnormalized(program->state("/Client/Conductor/Tempo")); }

    varnel::test::TempDir home;
    std::unique_ptr<ProgramRig> program;
    std::unique_ptr<SceneMouse> mouse;
};

TEST_F(TheSkin, TheHomePageCoversTheWindowAtStartAndStartGivesTheWindowItsKeysBack)
{
    // The start of the fixture clicked "Start"; View > Home shows the page
    // again, as at start.
    program->gui->menuAction(QStringLiteral("Home"))->trigger();
    // This local hides the fixture's home directory of the same name for the rest of the test.
    QQuickItem* home = item("homeScreen");
    QQuickItem* panel = item("homePanel");
    ASSERT_TRUE(home && panel);
    // The page's panel in the middle, the dimmed window around it.
    EXPECT_TRUE(guitest::framePixel(program->view(), panel, {8, panel->height() - 8}, colourOf(panel, "color"),
                                    Pixel::Shows, shotName("home")));
    EXPECT_TRUE(guitest::framePixel(program->view(), home, {4, home->height() - 4}, colourOf(home, "color"),
                                    Pixel::DoesNotShow, shotName("home")))
        << "a transparent layer hides nothing";
    // While it shows, the window's keys are the page's: N makes nothing.
    const int channels = program->channels().size();
    guitest::typeKeys("n");
    mouse->click(item("homeStart"));
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return !home->isVisible(); }, 5000));
    EXPECT_EQ(program->channels().size(), channels);
    // Closed, N creates an instrument again.
    guitest::typeKeys("n");
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return program->channels().size() == channels + 1; }, 10000));
}

TEST_F(TheSkin, CreateInstrumentAddsARowAndAMixerStrip)
{
    // A copy of the list, so it keeps the old channels when the program's list grows.
    const QStringList before = program->channels();
    QQuickItem* create = item("createInstrument");
    ASSERT_NE(create, nullptr);
    mouse->click(create);
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return program->channels().size() == before.size() + 1; }));
    // A new channel is expected at the end of the list. The check against the old list shows that
    // the last entry really is new and not an old one moved there.
    const QString added = program->channels().last();
    EXPECT_FALSE(before.contains(added));

    QQuickItem* row = item("instrumentRow:" + added);
    QQuickItem* strip = item("strip:" + added);
    ASSERT_TRUE(row && strip);
    // A second piano beside the start's, named apart from it.
    EXPECT_EQ(row->property("title").toString(), QStringLiteral("Grand Piano 2"));
    // The new strip's fader is drawn: its cap where the volume puts it.
    QQuickItem* cap = item("volume:" + added + ":cap");
    ASSERT_NE(cap, nullptr);
    EXPECT_TRUE(guitest::framePixel(program->view(), cap, {cap->width() / 2, cap->height() / 4},
                                    colourOf(cap, "color"), Pixel::Shows, shotName("created")));
}

TEST_F(TheSkin, AClickOnMuteSetsTheChannelsMuteAndLightsTheButton)
{
    const QString channel = program->channels().first();
    Property* mute = program->channelState(channel, "Mute");
    // The channel has to start unmuted, as the same button switches both ways: from a muted start
    // the first click would turn the mute off.
    ASSERT_FALSE(controllers::isOn(mute));
    QQuickItem* button = item("mute:" + channel);
    ASSERT_NE(button, nullptr);
    // The colour is read from the button itself, so the test follows a change of the skin's
    // colours.
    const QColor lit = colourOf(button, "litColor");

    mouse->click(button);
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return controllers::isOn(mute); }, 5000));
    // State and picture are checked apart: the state may be right while the button is still drawn
    // unlit.
    EXPECT_TRUE(guitest::framePixel(program->view(), button, guitest::besideLabel(button), lit, Pixel::Shows,
                                    shotName("muted")));
    mouse->click(button);
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return !controllers::isOn(mute); }, 5000));
    EXPECT_TRUE(guitest::framePixel(program->view(), button, guitest::besideLabel(button), lit, Pixel::DoesNotShow,
                                    shotName("unmuted")));
}

TEST_F(TheSkin, AFaderDraggedFortyPixelsMovesTheVolumeByThatShareOfItsTravel)
{
    const QString channel = program->channels().first();
    Property* volume = program->channelState(channel, "Volume");
    QQuickItem* fader = item("volume:" + channel);
    QQuickItem* cap = item("volume:" + channel + ":cap");
    ASSERT_TRUE(fader && cap);
    // The travel is the distance in pixels the cap covers between full and zero volume. The cap's
    // y is (1 - value) * travel, so 0 is the top and the loudest.
    const double travel = fader->property("travel").toDouble();
    // With more than 80 pixels of travel, the 40 pixel drag takes less than half of the range. A
    // volume that starts above one half then cannot reach zero, where the drag back would no
    // longer end at the old value.
    ASSERT_GT(travel, 80.0) << "a fader too short to drag 40 px";
    const float before = controllers::normalized(volume);

    // Down, from wherever on the cap: the value follows the distance.
    mouse->drag(cap, {cap->width() / 2, cap->height() / 2}, QPoint(0, 40));
    // For a travel of 200 and a start at 0.7, 40 pixels are a share of 0.2: the volume becomes 0.5
    // and the cap's y 100.
    const float expected = float(std::max(0.0, before - 40.0 / travel));
    EXPECT_NEAR(controllers::normalized(volume), expected, 1e-4);
    EXPECT_NEAR(cap->y(), (1.0 - expected) * travel, 0.5);
    EXPECT_TRUE(guitest::framePixel(program->view(), cap, {cap->width() / 2, cap->height() / 4},
                                    colourOf(cap, "color"), Pixel::Shows, shotName("dragged")));
    // The same drag started below the cap moves it by the same step back.
    mouse->drag(fader, {fader->width() / 2, fader->height() - 4}, QPoint(0, -40));
    EXPECT_NEAR(controllers::normalized(volume), before, 1e-4);
}

TEST_F(TheSkin, AMeterIsOpenFromTheBottomUpToItsLevel)
{
    const QString channel = program->channels().first();
    QQuickItem* meter = item("meterLeft:" + channel);
    ASSERT_NE(meter, nullptr);
    // As the mixer's idle tick writes a measured level (a silent channel's
    // meter is written only when it changes, so this one stays).
    auto* level = qobject_cast<MeterTranslator*>(program->channelState(channel, "VolumeLeft")->translator());
    ASSERT_NE(level, nullptr);
    // At half level the two probes lie a quarter of the meter's height on either side of the edge:
    // 0.75 of the height is in the lower, open half and 0.25 in the upper, closed one.
    level->setValue(0.5f, 0, 0);
    const QColor low = colourOf(meter, "lowColour");
    const double x = meter->width() / 2;
    EXPECT_TRUE(guitest::framePixel(program->view(), meter, {x, meter->height() * 0.75}, low, Pixel::Shows,
                                    shotName("half")));
    EXPECT_TRUE(guitest::framePixel(program->view(), meter, {x, meter->height() * 0.25}, low, Pixel::DoesNotShow,
                                    shotName("half")));
}

TEST_F(TheSkin, PlayStartsTheConductorAndLightsUntilAClickStopsIt)
{
    // A clip in the song, cued, as the arranger's page will make one by
    // mouse: play plays the cued clips.
    SongArrangerController* arranger = program->client->arrangerController();
    const size_t clips = arranger->clips().size();
    // Writing the type's name to this state makes the clip during the call, so the size can be
    // checked without a wait.
    controllers::setText(program->state("/Client/Arranger/CreateClipOfType"), QStringLiteral("DSPClip"));
    ASSERT_EQ(arranger->clips().size(), clips + 1);
    arranger->clips().back()->setPlayCued(true);
    // The next idle pass makes the song playable.
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return controllers::isEditable(program->state("/Client/Arranger/PlayCued")); }));

    VEXAConductor* conductor = program->client->conductor();
    // The button toggles, so the conductor must be at rest for the first click to mean start.
    ASSERT_FALSE(conductor->isPlaying());
    QQuickItem* play = item("playStop");
    ASSERT_NE(play, nullptr);
    const QColor lit = colourOf(play, "litColor");
    mouse->click(play);
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return conductor->isPlaying(); }, 10000));
    EXPECT_TRUE(guitest::framePixel(program->view(), play, guitest::besideLabel(play), lit, Pixel::Shows,
                                    shotName("playing")));
    mouse->click(play);
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return !conductor->isPlaying(); }, 10000));
    EXPECT_TRUE(guitest::framePixel(program->view(), play, guitest::besideLabel(play), lit, Pixel::DoesNotShow,
                                    shotName("stopped")));
}

// The arranger's editing keys follow the program's shortcut group: a clip
// being dragged (its own group) turns them off, the drag's end on again.
TEST_F(TheSkin, TheArrangersKeysEditOnlyInTheDefaultShortcutGroup)
{
    mouse->click(item("viewSpace:Play"));
    QQuickItem* arranger = nullptr;
    // The page's items may appear some time after the click, so the lookup itself is repeated. The
    // assignment inside the condition leaves the found item in arranger for the lines below.
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return (arranger = program->item("arranger")) != nullptr; }));
    EXPECT_TRUE(arranger->property("keysEdit").toBool());
    // The state is set directly in place of a real drag: the test is about how the keys follow the
    // shortcut group, not about moving a clip.
    controllers::setOn(program->state("/Client/Arranger/IsClipDragging"), true);
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return !arranger->property("keysEdit").toBool(); }, 5000));
    // The item holds the group as a plain number, so the enum value is converted for the
    // comparison.
    EXPECT_EQ(arranger->property("shortcutGroup").toInt(), int(ShortcutController::AllowedOnClipDragging));
    controllers::setOn(program->state("/Client/Arranger/IsClipDragging"), false);
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return arranger->property("keysEdit").toBool(); }, 5000));
}

TEST_F(TheSkin, TheTempoFieldTakesWhatIsTypedWithinItsRangeAndCtrlZGivesTheTempoBack)
{
    QQuickItem* field = item("tempoField");
    QQuickItem* input = item("tempoField:input");
    ASSERT_TRUE(field && input);
    // The undo check further down expects exactly this starting tempo.
    ASSERT_FLOAT_EQ(tempo(), 120.0f);

    mouse->click(field);
    // The typed digits have to replace the old text after the click. Added to it they would give
    // 120100, which the clamp would turn into 350.
    guitest::typeText("100");
    guitest::typeKeys("Return");
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return tempo() == 100.0f; }, 5000)) << tempo();
    EXPECT_EQ(input->property("text").toString(), QStringLiteral("100"));
    // Enter handed the keyboard back: Ctrl+Z reaches the window's undo.
    guitest::typeKeys("ctrl+z");
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return tempo() == 120.0f; }, 5000)) << tempo();
    EXPECT_EQ(input->property("text").toString(), QStringLiteral("120"));

    // Out of range, the state's clamp shows; a text that is no number
    // changes nothing.
    const struct
    {
        // The cases run in this order and each starts from the result of the one before. "fast"
        // expects 30 because "12" was clamped to 30 just before it; another order needs other
        // numbers.
        const char* typed;
        // The tempo expected after Enter. The range runs from 30 to 350, and a fraction ends on a
        // whole number: 96.6 becomes 97.
        float tempo;
    } cases[] = {{"1000", 350.0f}, {"12", 30.0f}, {"fast", 30.0f}, {"96.6", 97.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        mouse->click(field);
        guitest::typeText(c.typed);
        guitest::typeKeys("Return");
        // QString::number writes a whole double without decimals, so 350.0 gives "350", the form
        // the field shows. For "fast" the tempo does not change, and it is the text that must
        // return to 30.
        const QString shown = QString::number(double(c.tempo));
        EXPECT_TRUE(varnel::test::processEventsUntil(
            [&] { return tempo() == c.tempo && input->property("text").toString() == shown; }, 5000))
            << tempo() << " shown as " << input->property("text").toString().toStdString();
    }
    varnel::test::saveScreenshot(program->view()->grabFramebuffer(), shotName("typed"));
}

TEST_F(TheSkin, TheSignatureIsPickedFromItsMenuUntilTheSongHoldsAClip)
{
    Property* signature = program->state("/Client/Conductor/Signature");
    ShortcutController* shortcuts = program->gui->shortcutController();
    // A copy of the whole stack, not just the current group. Comparing it after the menu has
    // closed shows that whatever the menu put on the stack was taken off again.
    const std::vector<ShortcutController::ShortcutGroup> groups = shortcuts->groupStack();
    QQuickItem* button = item("signature:button");
    ASSERT_NE(button, nullptr);

    // A click opens the menu below the combo box; only the always-on
    // shortcuts act meanwhile.
    mouse->click(button);
    QelDeclarativeComboBoxMenu* menu = nullptr;
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return (menu = program->view()->findChild<QelDeclarativeComboBoxMenu*>()) && menu->isVisible(); }, 5000));
    // A QPointer turns null when its object is deleted, so waiting on it proves that the menu is
    // gone and not merely hidden. The search for a menu at the end of the test relies on that.
    QPointer<QelDeclarativeComboBoxMenu> open = menu;
    EXPECT_EQ(shortcuts->currentGroup(), ShortcutController::Wildcard);
    // The button's lower left corner in the view's scene, the coordinates in which the menu's
    // position is compared.
    const QPoint below = button->mapToScene(QPointF(0, button->height())).toPoint();
    EXPECT_GE(menu->y(), below.y()) << "below the combo box";
    QQuickItem* entry = nullptr;
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return (entry = varnel::test::findItem(menu->view()->rootObject(), "menuEntry:6/8")) != nullptr; }, 5000));
    // The picture comes from grab() because that paints the view's child widgets too, and the menu
    // lies above the view as a widget of its own. The pixel probed is the centre of the menu's
    // area.
    const QString failure = varnel::test::waitForPixel([this] { return program->view()->grab().toImage(); },
                                                       menu->geometry().center(), colourOf(menu->view()->rootObject(), "color"),
                                                       Pixel::Shows, shotName("menu"), 5000);
    EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();

    // 6/8 clicked: the state takes it, the menu goes, the shortcuts are as
    // before.
    SceneMouse inMenu(menu->view());
    inMenu.click(entry);
    EXPECT_TRUE(varnel::test::processEventsUntil(
        [&] { return controllers::entries(signature).value(controllers::listIndex(signature)) == "6/8"; }, 5000));
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return open.isNull(); }, 5000));
    EXPECT_EQ(shortcuts->groupStack(), groups);
    EXPECT_TRUE(varnel::test::processEventsUntil(
        [&] { return item("signature:button")->property("text").toString().startsWith("6/8"); }, 5000));

    // With a clip in the song the signature is read-only: no menu opens.
    controllers::setText(program->state("/Client/Arranger/CreateClipOfType"), QStringLiteral("DSPClip"));
    // Two steps are waited for: first the state becomes read-only, then the item that shows it
    // becomes disabled. A click between the two could still reach an enabled button.
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return !controllers::isEditable(signature); }));
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return !item("signature")->isEnabled(); }, 5000));
    // A menu is made in the click itself.
    mouse->click(button);
    // No wait is needed to prove that nothing opened. The check holds only because the menu opened
    // earlier has been deleted; otherwise the search would find that one.
    EXPECT_EQ(program->view()->findChild<QelDeclarativeComboBoxMenu*>(), nullptr);
}

TEST_F(TheSkin, TheRecordModeIsPickedFromItsMenu)
{
    Property* mode = program->state("/Client/MIDIRecorder/RecordMode");
    mouse->click(item("recordMode:button"));
    QelDeclarativeComboBoxMenu* menu = nullptr;
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return (menu = program->view()->findChild<QelDeclarativeComboBoxMenu*>()) && menu->isVisible(); }, 5000));
    // The entry's text is read from the state, so the test does not depend on its wording. With
    // fewer than three entries value(2) is empty, and the assertion on the menu's entry is what
    // should stop the test.
    const QString last = controllers::entries(mode).value(2);
    QQuickItem* entry = varnel::test::findItem(menu->view()->rootObject(), "menuEntry:" + last);
    ASSERT_NE(entry, nullptr);
    // The natural width may have a fraction while a widget's width is whole, so the fraction is
    // cut off before comparing.
    EXPECT_GE(menu->width(), int(entry->property("naturalWidth").toDouble())) << "wide enough for its entries";
    SceneMouse(menu->view()).click(entry);
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return controllers::listIndex(mode) == 2; }, 5000));
}

TEST_F(TheSkin, ASoundClickedInTheLibraryReplacesTheEditedInstrumentsPatch)
{
    mouse->click(item("viewSpace:Choose"));
    QQuickItem* category = item("category:Bass");
    ASSERT_NE(category, nullptr);
    mouse->click(category);
    QQuickItem* group = item("group:Synth and Electric Bass");
    ASSERT_NE(group, nullptr);
    mouse->click(group);
    QQuickItem* sound = item("sound:Round Bass");
    ASSERT_NE(sound, nullptr);
    // The sound's source is the path of its patch file, and the same text is expected in the
    // instrument's state once the patch is loaded.
    const QString source = sound->property("source").toString();
    EXPECT_TRUE(source.endsWith("Round Bass.xml")) << source.toStdString();

    const QString channel = program->channels().first();
    // The channel's first slot holds the instrument's identifier, which in turn forms the path of
    // the instrument's own states.
    const QString instrument = controllers::text(program->channelState(channel, "Instrument1"));
    Property* patch = program->state("/Client/Instruments/" + instrument + "/InstrumentXml");
    const QString before = controllers::text(patch);
    // If the instrument already had this patch, the wait after the click would succeed at once and
    // prove nothing.
    ASSERT_NE(before, source);
    mouse->click(sound);
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return controllers::text(patch) == source; }, 10000))
        << controllers::text(patch).toStdString();
    // The skin's request passes through this state, which must be empty again afterwards.
    EXPECT_EQ(controllers::text(program->state("/Client/GUI/Browser/SelectedPatch")), "") << "the request is answered";
    EXPECT_EQ(program->channels().size(), 1) << "no new instrument";
    EXPECT_TRUE(sound->property("selected").toBool()) << "the chosen sound is marked";
    varnel::test::saveScreenshot(program->view()->grabFramebuffer(), shotName("chosen"));
    // One undo step takes it back.
    mouse->click(item("undo"));
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return controllers::text(patch) == before; }, 10000));

    // "Preview" loads the chosen sound for the keyboard; a second click
    // ends the preview.
    Property* preview = program->state("/Client/Instruments/LoadUnloadInstrumentPreview");
    mouse->click(item("browserPreview"));
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return controllers::text(preview) == source; }, 10000));
    mouse->click(item("browserPreview"));
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return controllers::text(preview).isEmpty(); }, 10000));

    // "New" makes an instrument with the chosen sound.
    mouse->click(item("browserNew"));
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return program->channels().size() == 2; }, 10000));
}

// The library's categories stay where they are when one is clicked (the
// list does not jump), and the list scrolls by the wheel and by its bar.
TEST_F(TheSkin, TheSoundCategoriesStayPutWhenClickedAndScrollByWheelAndBar)
{
    mouse->click(item("viewSpace:Choose"));
    QQuickItem* list = item("browserCategories");
    QQuickItem* bar = item("browserCategoriesScroll");
    ASSERT_TRUE(list && bar);
    // Gives the row's top edge relative to the visible list. A missing or hidden row gives -1000,
    // which fails the comparisons below instead of passing as a position.
    const auto topOf = [&](const QString& name) {
        QQuickItem* row = program->item(name);
        return row && row->isVisible() ? list->mapFromItem(row, QPointF(0, 0)).y() : -1000.0;
    };
    const double keysTop = topOf("category:Keys");
    // A list that moved the clicked row to its top would bring it to 0. Only a row that starts
    // below 0 on the downward axis can show such a jump.
    ASSERT_GT(keysTop, 0.0) << "not the first category";
    mouse->click(item("category:Keys"));
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return item("category:Keys")->property("selected").toBool(); },
                                                 5000));
    EXPECT_DOUBLE_EQ(topOf("category:Keys"), keysTop) << "the clicked row stays where it was";
    ASSERT_TRUE(bar->isVisible()) << "more categories than the list shows";

    // A notch of the wheel scrolls the list; the chosen category stays.
    const QPointF at = list->mapToScene(QPointF(list->width() / 2, list->height() / 2));
    // An angle delta of 120 is one notch of a common wheel; the negative sign turns it towards the
    // user, so contentY grows.
    QWheelEvent notch(at, program->view()->mapToGlobal(at.toPoint()), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    // sendEvent delivers the event before it returns and does not take ownership, so the event may
    // live on the stack.
    QCoreApplication::sendEvent(program->view(), &notch);
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return list->property("contentY").toDouble() > 0; }, 5000));
    EXPECT_TRUE(item("category:Keys")->property("selected").toBool());

    // The bar's handle dragged to the end shows the last category.
    const double before = list->property("contentY").toDouble();
    QQuickItem* handle = item("browserCategoriesScroll:handle");
    ASSERT_NE(handle, nullptr);
    // The whole height of the bar is more than the handle can move from where it is, so the drag
    // ends at the lower stop whatever the handle's size.
    mouse->drag(handle, {handle->width() / 2, handle->height() / 2}, QPoint(0, int(bar->height())));
    EXPECT_GT(list->property("contentY").toDouble(), before);
    EXPECT_TRUE(list->property("atYEnd").toBool());
    varnel::test::saveScreenshot(program->view()->grabFramebuffer(), shotName("scrolled"));
}

TEST_F(TheSkin, AnEffectOfTheLibraryGoesOnTheCurrentChannel)
{
    mouse->click(item("viewSpace:Shape"));
    mouse->click(item("shapeTab:Effects"));
    QQuickItem* echo = item("effect:Echo");
    ASSERT_NE(echo, nullptr);
    // The effect goes to the current channel, so the test asks the state which one that is and
    // does not assume the first.
    const QString channel = controllers::text(program->state("/Client/Mixer/CurrentStandardMixerChannelID"));
    ASSERT_FALSE(channel.isEmpty());
    // The first slot holds the instrument itself; the effect is expected in the one after it.
    Property* slot = program->channelState(channel, "Instrument2");
    mouse->click(echo);
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return !controllers::text(slot).isEmpty(); }, 10000));
    QQuickItem* remove = item("removeEffect:Echo");
    ASSERT_NE(remove, nullptr);
    // The remove button may exist before it shows, so visibility is waited for separately before
    // the click.
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return remove->isVisible(); }, 5000));
    varnel::test::saveScreenshot(program->view()->grabFramebuffer(), shotName("effect"));
    mouse->click(remove);
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return controllers::text(slot).isEmpty(); }, 10000));
}

TEST_F(TheSkin, APanKnobTurnsByTheDistanceDraggedWhereverThePointerWouldGo)
{
    const QString channel = program->channels().first();
    Property* pan = program->channelState(channel, "Pan");
    QQuickItem* knob = item("pan:" + channel);
    ASSERT_NE(knob, nullptr);
    const float before = controllers::normalized(pan);
    const QPointF middle(knob->width() / 2, knob->height() / 2);
    // 40 pixels up: a fifth of the knob's 200-pixel turn.
    guitest::pointerDrag(program->view(), knob, middle, QPoint(0, -40));
    EXPECT_TRUE(varnel::test::processEventsUntil(
        [&] { return std::abs(controllers::normalized(pan) - (before + 0.2f)) < 1e-4f; }, 5000))
        << controllers::normalized(pan);
    // The pointer is back where the drag began.
    EXPECT_EQ(QCursor::pos(), program->view()->mapToGlobal(knob->mapToScene(middle).toPoint()));
    // A wheel notch down turns it back a little.
    const float dragged = controllers::normalized(pan);
    // One notch is worth 0.02 of the range: from 0.7 the knob goes to 0.68.
    guitest::turnWheel(false);
    EXPECT_TRUE(varnel::test::processEventsUntil(
        [&] { return std::abs(controllers::normalized(pan) - (dragged - 0.02f)) < 1e-4f; }, 5000))
        << controllers::normalized(pan);
}

TEST_F(TheSkin, HelpAboutShowsItsPopupUntilClosed)
{
    Property* shown = program->state("/Client/GUI/ShowAboutDialog");
    program->gui->menuAction(QStringLiteral("About..."))->trigger();
    QelDeclarativeDialog* about = nullptr;
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return (about = program->view()->findChild<QelDeclarativeDialog*>()) && about->isVisible(); }, 5000));
    QPointer<QelDeclarativeDialog> open = about;
    // Centred over the window.
    EXPECT_NEAR(about->geometry().center().x(), program->view()->width() / 2, 2);
    QQuickItem* close = nullptr;
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return (close = varnel::test::findItem(about->view()->rootObject(), "aboutClose")) != nullptr; }, 5000));
    // Its layout gives the document its size once it shows.
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return about->view()->rootObject()->width() == about->width(); }, 5000));
    // The picture is taken of the whole window and not of the view's framebuffer, so that the
    // popup above it is included.
    varnel::test::saveScreenshot(program->gui->grab().toImage(), shotName("about"));
    SceneMouse(about->view()).click(close);
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return open.isNull(); }, 5000));
    // Closing the popup must also switch off the state that showed it, which is read once the
    // popup has been deleted.
    EXPECT_FALSE(controllers::isOn(shown));
}

TEST_F(TheSkin, TheHomePagesDevicesPickTheBufferSizeFromAMenu)
{
    program->gui->menuAction(QStringLiteral("Home"))->trigger();
    mouse->click(item("homeDevices"));
    QQuickItem* page = item("devicePage");
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return page->isVisible(); }, 5000));
    EXPECT_EQ(item("keyboardControllerName")->property("text").toString(),
              controllers::text(program->state("/Client/KeyboardControllerName")));
    Property* sizes = program->state("/Host/AudioDeviceBufferSizes");
    const QStringList entries = controllers::entries(sizes);
    ASSERT_GE(entries.size(), 2) << "the fake sound card offers buffer sizes";
    // An entry that is not the current one, so the choice makes a visible change: index 1 when 0
    // is chosen, otherwise 0. This is why at least two sizes are needed.
    const int other = controllers::listIndex(sizes) == 0 ? 1 : 0;

    mouse->click(item("bufferSize:button"));
    QelDeclarativeComboBoxMenu* menu = nullptr;
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return (menu = program->view()->findChild<QelDeclarativeComboBoxMenu*>()) && menu->isVisible(); }, 5000));
    QQuickItem* entry = varnel::test::findItem(menu->view()->rootObject(), "menuEntry:" + entries[other]);
    ASSERT_NE(entry, nullptr);
    varnel::test::saveScreenshot(program->gui->grab().toImage(), shotName("devices"));
    SceneMouse(menu->view()).click(entry);
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return controllers::listIndex(sizes) == other; }, 5000));
}

TEST_F(TheSkin, AChannelEntryWithoutStatesShowsADashAndSaysSoOnce)
{
    // The capture has to exist before the entry is added, or the message about it could be missed.
    varnel::test::MessageCapture log;
    Property* channels = program->state("/Client/Mixer/Channels");
    // The name is added to the list of channels alone; no channel states are made for it.
    controllers::setEntries(channels, controllers::entries(channels) << QStringLiteral("Ghost"));
    QQuickItem* name = item("name:Ghost");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->property("text").toString(), QStringLiteral("-"));
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return !log.matching({"Ghost"}).isEmpty(); }))
        << "the missing states were never named";
    // The controls of a strip without states do nothing when used: the
    // click, then a frame drawn after it, say nothing more.
    mouse->click(item("mute:Ghost"));
    varnel::test::saveScreenshot(program->view()->grabFramebuffer(), shotName("ghost"));
    // Exactly one message: a strip that complained again at the click or at the next frame would
    // raise the count.
    EXPECT_EQ(log.matching({"Ghost"}).size(), 1) << log.messages().join('\n').toStdString();
    // Warnings from QML name their source file and line, so this text catches bindings and
    // handlers that trip over the absent states.
    EXPECT_TRUE(log.matching({".qml:"}).isEmpty()) << log.matching({".qml:"}).join('\n').toStdString();
}

TEST_F(TheSkin, ARowDraggedBelowTheNextReordersTheInstrumentsInOneUndoStep)
{
    mouse->click(item("createInstrument"));
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return program->channels().size() == 2; }));
    const QStringList before = program->channels();
    QQuickItem* first = item("instrumentRow:" + before[0]);
    ASSERT_NE(first, nullptr);

    // Dropped below the second row's middle: the first row goes last.
    mouse->drag(first, {first->width() / 2, first->height() / 2}, QPoint(0, int(first->height() * 1.6)));
    EXPECT_TRUE(varnel::test::processEventsUntil(
        [&] { return program->channels() == QStringList{before[1], before[0]}; }, 5000))
        << program->channels().join(", ").toStdString();
    varnel::test::saveScreenshot(program->view()->grabFramebuffer(), shotName("reordered"));
    // One click must bring back the old order. A move recorded as several steps would leave the
    // list short of it, and the list must still hold both instruments.
    mouse->click(item("undo"));
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return program->channels() == before; }, 5000))
        << program->channels().join(", ").toStdString();
}

TEST_F(TheSkin, ASavedSessionOpensAgainWithWhatTheMouseSet)
{
    const QString channel = program->channels().first();
    mouse->click(item("mute:" + channel));
    QQuickItem* cap = item("volume:" + channel + ":cap");
    mouse->drag(cap, {cap->width() / 2, cap->height() / 2}, QPoint(0, 30));
    QQuickItem* pan = item("pan:" + channel);
    guitest::pointerDrag(program->view(), pan, {pan->width() / 2, pan->height() / 2}, QPoint(0, -24));
    mouse->click(item("tempoField"));
    guitest::typeText("100");
    guitest::typeKeys("Return");
    // The tempo is the last thing entered, so its arrival is waited for before the other values
    // are read and the session is saved.
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return tempo() == 100.0f; }, 5000));
    const float volume = controllers::normalized(program->channelState(channel, "Volume"));
    const float panned = controllers::normalized(program->channelState(channel, "Pan"));
    ASSERT_TRUE(controllers::isOn(program->channelState(channel, "Mute")));
    // Volume and pan must have left these values; otherwise a reopened session that restored
    // neither could still pass the comparisons at the end.
    ASSERT_NE(volume, 0.7f);
    ASSERT_NE(panned, 0.5f);

    // File > Save As..., the file's name typed into the dialog (a new
    // session goes into a folder of its own there).
    const auto answer = guitest::answerNextFileDialog(home.filePath(QStringLiteral("Mouse.vns")));
    program->gui->menuAction(QStringLiteral("Save As..."))->trigger();
    ASSERT_TRUE(answer->closed) << "the file dialog is open";
    // The path is copied before the restart replaces the program that knows it. Only its end is
    // compared, since the folder made for the session comes before the name.
    const QString saved = program->client->sessionController()->sessionFileName();
    ASSERT_TRUE(saved.endsWith(QStringLiteral("Mouse.vns")) && QFileInfo::exists(saved)) << saved.toStdString();

    // Quit, start again, File > Open Recent > the session.
    restart();
    QMenu* recent = program->gui->menuAction(QStringLiteral("Open Recent"))->menu();
    ASSERT_FALSE(recent->actions().isEmpty());
    ASSERT_TRUE(recent->actions().first()->text().contains(QStringLiteral("Mouse")))
        << recent->actions().first()->text().toStdString();
    ASSERT_TRUE(recent->isEnabled() && recent->actions().first()->isEnabled()) << "a user could not click it";
    recent->actions().first()->trigger();
    ASSERT_TRUE(guitest::sessionOpens(*program, saved));
    // The channel must come back under the same identifier, as the state and item names below are
    // built from it.
    ASSERT_TRUE(program->channels().contains(channel));
    EXPECT_FLOAT_EQ(tempo(), 100.0f);
    EXPECT_EQ(item("tempoField:input")->property("text").toString(), QStringLiteral("100"));
    EXPECT_TRUE(controllers::isOn(program->channelState(channel, "Mute")));
    EXPECT_FLOAT_EQ(controllers::normalized(program->channelState(channel, "Volume")), volume);
    EXPECT_FLOAT_EQ(controllers::normalized(program->channelState(channel, "Pan")), panned);
    // And the strip shows it.
    QQuickItem* muteButton = item("mute:" + channel);
    EXPECT_TRUE(guitest::framePixel(program->view(), muteButton, guitest::besideLabel(muteButton),
                                    colourOf(muteButton, "litColor"), Pixel::Shows, shotName("reopened")));
    QQuickItem* reopenedCap = item("volume:" + channel + ":cap");
    // The same rule as in the fader's test: the saved volume alone decides where the cap lies.
    EXPECT_NEAR(reopenedCap->y(), (1.0 - volume) * item("volume:" + channel)->property("travel").toDouble(), 0.5);
}

TEST_F(TheSkin, EveryControlTheMouseReachesIsNamed)
{
    // A control is named on its root: the item holding a mouse area, or a
    // text input itself.
    std::vector<QQuickItem*> pending{program->view()->rootObject()};
    int controls = 0;
    while (!pending.empty()) {
        QQuickItem* next = pending.back();
        pending.pop_back();
        // Children are added before the item itself is judged, so controls nested inside other
        // controls are checked as well.
        for (QQuickItem* child : next->childItems())
            pending.push_back(child);
        // Types extended in QML carry a generated suffix on their class name, so the comparisons
        // below look at the beginning only.
        const QString kind = QString::fromLatin1(next->metaObject()->className());
        QQuickItem* control = nullptr;
        if (kind.startsWith(QStringLiteral("QQuickMouseArea")))
            control = next->parentItem();
        else if (kind.startsWith(QStringLiteral("QQuickTextInput")))
            control = next;
        if (!control)
            continue;
        ++controls;
        EXPECT_FALSE(control->objectName().isEmpty())
            << control->metaObject()->className() << " under " << control->parentItem()->objectName().toStdString();
    }
    // Without a lower bound the test would also pass if the walk found no control at all.
    EXPECT_GT(controls, 20);
}

} // namespace
