// The window as a musician expects it, in the whole program on a real X
// server (Xvfb, Mesa): the current instrument picked by a row or a strip
// and marked everywhere, its sound marked in the library; instruments of
// one sound named apart; an instrument's sound and an effect's settings as
// knobs and menus; every menu entry doing something the user sees; a
// window that opens taking a large screen's room; a layout where nothing
// overlaps, no text is cut and every text reads at 4.5:1 or better, from
// 1024 x 640 to 2560 x 1440 (and the scene scrolling below its minimum);
// long lists that scroll; the home page offering every demo; Tab walking
// named controls and Escape closing what is open, the help window among
// them, which opens over the main window. The mouse goes through the
// window system at the places the items' geometry gives, keys through
// xdotool; checks are pixel probes and contrasts measured on the frames,
// which are kept as screenshots.

#include "SceneAudit.h"
#include "StartPastHome.h"

#include "Arranger/SongArrangerController.h"
#include "Clips/DSPClipController.h"
#include "Session/SessionController.h"
#include "Undo/UndoManager.h"
#include "dsp/ClipEvent.h"
#include "gui/QelDeclarativeDialog.h"
#include "gui/QelWebView.h"

#include "StateMap/Translator.h"
#include "qelAutoUpdate/AutoUpdateSettings.h"

#include "TestSupport/TestShotName.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QQmlContext>
#include <QScreen>
#include <QStandardPaths>
#include <QToolTip>
#include <QVector>
#include <QWheelEvent>

#include <cmath>
#include <functional>
#include <memory>
#include <set>

namespace {

using guitest::Pixel;
using guitest::colourOf;
using guitest::ProgramRig;
using guitest::SceneMouse;

QString shot(const char* step)
{
    return varnel::test::testShotName("Window", step);
}

/// The text a state's translator shows for its value.
QString shownText(Property* property)
{
    return property && property->translator() ? property->translator()->property("string").toString() : QString();
}

/// The value (0..1) of a parameter state, as its knob reads it.
float knobValue(Property* property)
{
    return property && property->translator() ? property->translator()->property("value").toFloat() : -1.0f;
}

/// The accessible name screen readers get for `item`: its own, or that of
/// the control it is a part of (a knob's mouse area, a scroll bar's handle,
/// a strip's background), at most three levels up; empty when none.
QString accessibleName(QQuickItem* item)
{
    for (int level = 0; item && level <= 3; ++level, item = item->parentItem()) {
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(item);
        const QString name = face ? face->text(QAccessible::Name) : QString();
        if (!name.isEmpty())
            return name;
    }
    return QString();
}

/// The text item below `item` that shows `text`; null when none does.
QQuickItem* textItem(QQuickItem* item, const QString& text)
{
    if (!item)
        return nullptr;
    for (QQuickItem* child : item->childItems()) {
        if (child->inherits("QQuickText") && child->property("text").toString() == text)
            return child;
        if (QQuickItem* found = textItem(child, text))
            return found;
    }
    return nullptr;
}

class TheWindow : public guitest::ProgramOnAnXServer
{
protected:
    void SetUp() override
    {
        ProgramOnAnXServer::SetUp();
        if (!HasFatalFailure())
            start();
    }
    /// The program started past its home page, its window as it opened
    /// kept in `opened`, then made 1024 x 800 as the user of a small screen
    /// has it (a large window only costs these journeys frames).
    void start()
    {
        guitest::startPastHome(home, program, mouse);
        if (HasFatalFailure())
            return;
        opened = program->gui->frameGeometry();
        resizeWindow(1024, 800);
    }

    QRect opened;

    Property* state(const QString& path) { return program->state(path); }
    QString text(const QString& path) { return controllers::text(state(path)); }
    QString currentChannel() { return text(QStringLiteral("/Client/Mixer/CurrentStandardMixerChannelID")); }
    /// The view `view` by its tab, once it shows.
    void show(const char* view)
    {
        ProgramOnAnXServer::show(view);
        ASSERT_TRUE(varnel::test::processEventsUntil(
            [&] {
                QQuickItem* page = program->item(QStringLiteral("view:%1").arg(QLatin1String(view)), 0);
                return QLatin1String(view) == QLatin1String("Play") ? program->item("arranger", 0) != nullptr
                                                                     : page && page->isVisible();
            },
            10000));
    }
    /// A clip made by a double-click on the Play view's first arranger
    /// cell: its name, empty when none was made.
    QString clipDoubleClickedIntoTheSong()
    {
        show("Play");
        QQuickItem* arranger = item("arranger");
        if (!arranger)
            return {};
        const double bar = arranger->property("barPixels").toDouble();
        const double row = arranger->property("rowPixels").toDouble();
        mouse->doubleClick(item("arrangerCells"), {bar / 2, row / 2});
        EXPECT_TRUE(varnel::test::processEventsUntil(
            [&] { return !text(QStringLiteral("/Client/Arranger/EditClip")).isEmpty(); }, 10000));
        return text(QStringLiteral("/Client/Arranger/EditClip"));
    }
    QAction* entry(const char* text)
    {
        QAction* action = program->gui->menuAction(QString::fromLatin1(text));
        EXPECT_NE(action, nullptr) << text;
        return action;
    }
    /// The window made `w` x `h` (outside decorations), and its scene laid
    /// out again.
    void resizeWindow(int w, int h)
    {
        VEXAGUI* gui = program->gui;
        guitest::xdotool({"windowsize", QString::number(gui->winId()), QString::number(w), QString::number(h)});
        ASSERT_TRUE(varnel::test::processEventsUntil([&] { return gui->size() == QSize(w, h); }, 10000))
            << gui->width() << "x" << gui->height();
        ASSERT_TRUE(varnel::test::processEventsUntil(
            [&] {
                QQuickItem* root = program->view()->rootObject();
                return root && root->width() == program->view()->width() && root->height() == program->view()->height();
            },
            10000));
        settle();
    }
    /// Frames drawn until two in a row are the same (fades and hover
    /// changes over), or a few seconds.
    void settle()
    {
        QImage last;
        int same = 0;
        varnel::test::processEventsUntil(
            [&] {
                const QImage frame = program->view()->grabFramebuffer();
                same = frame == last ? same + 1 : 0;
                last = frame;
                return same >= 2;
            },
            3000);
    }
    /// Whether the button `name` shows its lit colour (probed beside its
    /// label).
    ::testing::AssertionResult lit(const QString& name, Pixel expected, const char* step)
    {
        QQuickItem* button = program->item(name);
        if (!button)
            return ::testing::AssertionFailure() << "no " << name.toStdString();
        return guitest::framePixel(program->view(), button, guitest::besideLabel(button), colourOf(button, "litColor"),
                                   expected, shot(step));
    }
    /// Whether the border of the row or strip `name` shows the accent (the
    /// current instrument's mark), probed on its left border.
    ::testing::AssertionResult marked(const QString& name, Pixel expected, const char* step)
    {
        QQuickItem* marked = program->item(name);
        if (!marked)
            return ::testing::AssertionFailure() << "no " << name.toStdString();
        QQuickItem* accentSource = program->item(QStringLiteral("viewSpace:Choose"));
        return guitest::framePixel(program->view(), marked, {1.0, marked->height() / 2},
                                   colourOf(accentSource, "litColor"), expected, shot(step));
    }
    /// Whether the sound `name` of the library shows the current sound's
    /// mark, probed on its top border (its columns may start between two
    /// pixels; its rows do not).
    ::testing::AssertionResult soundMarked(const QString& name, const char* step)
    {
        QQuickItem* row = program->item(QStringLiteral("sound:") + name);
        if (!row)
            return ::testing::AssertionFailure() << "no sound " << name.toStdString();
        if (row->property("subtitle").toString() != QStringLiteral("Current sound"))
            return ::testing::AssertionFailure() << name.toStdString() << " is not called the current sound";
        QQuickItem* accentSource = program->item(QStringLiteral("viewSpace:Choose"));
        return guitest::framePixel(program->view(), row, {row->width() / 2, 1.0}, colourOf(accentSource, "litColor"),
                                   Pixel::Shows, shot(step));
    }
    /// The audit of what the scene shows now: overlaps, cut texts and
    /// texts below 4.5:1, as one list of findings (empty when all is well).
    QStringList audit(const QString& name)
    {
        settle();
        QQuickItem* root = program->view()->rootObject();
        const QRectF viewRect(0, 0, program->view()->width(), program->view()->height());
        const std::vector<guitest::audit::Element> all = guitest::audit::elements(root, viewRect);
        const QImage frame = program->view()->grabFramebuffer();
        varnel::test::saveScreenshot(frame, shot(name.toUtf8().constData()));
        // Controls other controls lie on by design: the arranger's cells
        // under its clips, a strip's background under its controls, the
        // piano roll's canvas under its notes, white keys under black ones.
        const QStringList backdrops{"arrangerGrid", "pick:", "pianoRollCanvas", "onscreenKey:"};
        // A clip's box is as long as the clip: a long name in a short clip
        // is shortened with an ellipsis there.
        const QStringList elidable{"clip:"};
        QStringList findings;
        for (const QString& overlap : guitest::audit::overlaps(all, backdrops))
            findings << name + QStringLiteral(": overlap: ") + overlap;
        for (const QString& cut : guitest::audit::cutTexts(all, elidable))
            findings << name + QStringLiteral(": ") + cut;
        for (const QString& low : guitest::audit::lowContrast(all, frame, 4.5))
            findings << name + QStringLiteral(": contrast: ") + low;
        return findings;
    }
};

// A click on a row or a strip makes its instrument the current one: marked
// on both, named by Shape and Choose, and where effects go, clip or no clip.
TEST_F(TheWindow, ARowOrAStripMakesItsInstrumentCurrentMarkedEverywhereAndAbleToTakeEffects)
{
    // The start's instrument takes a bass sound of the library (a click on
    // a sound puts it on the current instrument); a new instrument is a
    // piano, and current.
    const QString bass = program->channels().first();
    show("Choose");
    mouse->click(item("category:Bass"));
    mouse->click(item("group:Synth and Electric Bass"));
    mouse->click(item("sound:Round Bass"));
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return item("view:Choose")->property("title").toString() == QStringLiteral("Sounds for Round Bass"); },
        10000));
    mouse->click(item("createInstrument"));
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return program->channels().size() == 2; }, 10000));
    const QString piano = program->channels().last();
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return currentChannel() == piano; }, 10000))
        << "a new instrument is current";

    // A click on the bass's row: the bass is current, marked on its row
    // and its strip and named by Choose; the piano no longer is.
    mouse->click(item("instrumentRow:" + bass));
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return currentChannel() == bass; }, 10000));
    EXPECT_TRUE(marked("instrumentRow:" + bass, Pixel::Shows, "bass-row"));
    EXPECT_TRUE(marked("strip:" + bass, Pixel::Shows, "bass-row"));
    EXPECT_TRUE(marked("instrumentRow:" + piano, Pixel::DoesNotShow, "bass-row"));
    EXPECT_TRUE(marked("strip:" + piano, Pixel::DoesNotShow, "bass-row"));
    EXPECT_EQ(item("view:Choose")->property("title").toString().toStdString(), "Sounds for Round Bass");

    // A click on the piano's strip (beside its controls, on its name).
    mouse->click(item("name:" + piano));
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return currentChannel() == piano; }, 10000));
    EXPECT_TRUE(marked("instrumentRow:" + piano, Pixel::Shows, "piano-strip"));
    EXPECT_TRUE(marked("strip:" + bass, Pixel::DoesNotShow, "piano-strip"));
    show("Shape");
    mouse->click(item("shapeTab:Effects"));
    EXPECT_EQ(item("view:Shape")->property("title").toString().toStdString(), "Effects on Grand Piano");

    // The piano has no clip: an effect goes on it all the same.
    Property* slot = program->channelState(piano, "Instrument2");
    mouse->click(item("effect:Echo"));
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return !controllers::text(slot).isEmpty(); }, 10000));
    EXPECT_TRUE(controllers::text(program->channelState(bass, "Instrument2")).isEmpty());
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return item("insert:Echo")->isVisible(); }, 5000));
}

// Two instruments of one sound read apart in the list ("Grand Piano 2"),
// and the Choose view opens at the current instrument's sound, marked,
// following the current instrument.
TEST_F(TheWindow, InstrumentsOfOneSoundReadApartAndChooseMarksTheCurrentSound)
{
    const QString first = program->channels().first();
    show("Choose");
    ASSERT_TRUE(item("sound:Grand Piano")) << "the library opens at the start's piano";
    EXPECT_TRUE(soundMarked("Grand Piano", "choose-start"));

    // Two more pianos: every row, and every mixer strip, reads apart from
    // the others.
    for (int made = 2; made <= 3; ++made) {
        mouse->click(item("createInstrument"));
        ASSERT_TRUE(varnel::test::processEventsUntil([&] { return program->channels().size() == made; }, 10000));
    }
    const QStringList channels = program->channels();
    const QStringList expected{"Grand Piano", "Grand Piano 2", "Grand Piano 3"};
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(varnel::test::processEventsUntil(
            [&] { return item("instrumentRow:" + channels[i])->property("title").toString() == expected[i]; }, 10000))
            << item("instrumentRow:" + channels[i])->property("title").toString().toStdString();
    settle();
    const QImage frame = program->view()->grabFramebuffer();
    varnel::test::saveScreenshot(frame, shot("three-pianos"));
    // The letters (the light pixels on the dark panels, whichever is
    // marked) of each name, in a box as wide as the widest.
    const qreal dpr = frame.devicePixelRatio();
    const auto letters = [&](QQuickItem* text, qreal width) {
        const QRectF r = text->mapRectToScene(QRectF(0, 0, width, text->height()));
        const QImage part =
            frame.copy(QRect(int(r.x() * dpr), int(r.y() * dpr), int(r.width() * dpr), int(r.height() * dpr)));
        QVector<bool> light;
        for (int y = 0; y < part.height(); ++y)
            for (int x = 0; x < part.width(); ++x)
                light << (QColor(part.pixel(x, y)).lightnessF() > 0.5);
        return light;
    };
    QQuickItem* longest = textItem(item("instrumentRow:" + channels[2]), expected[2]);
    ASSERT_TRUE(longest);
    QList<QPair<QString, QVector<bool>>> seen;
    for (int i = 0; i < 3; ++i) {
        QQuickItem* title = textItem(item("instrumentRow:" + channels[i]), expected[i]);
        QQuickItem* strip = item("name:" + channels[i]);
        ASSERT_TRUE(title && strip);
        seen.append({"row " + expected[i], letters(title, longest->width())});
        seen.append({"strip " + expected[i], letters(strip, strip->width())});
    }
    for (int a = 0; a < seen.size(); ++a) {
        EXPECT_TRUE(seen[a].second.contains(true)) << seen[a].first.toStdString() << " shows no name";
        for (int b = a + 2; b < seen.size(); b += 2)
            EXPECT_NE(seen[a].second, seen[b].second)
                << seen[a].first.toStdString() << " reads as " << seen[b].first.toStdString();
    }
    const QString second = channels[2];
    QQuickItem* firstRow = item("instrumentRow:" + first);
    QQuickItem* secondRow = item("instrumentRow:" + second);

    // The last given a bass: the bass is marked where it was clicked.
    mouse->click(item("category:Bass"));
    mouse->click(item("group:Synth and Electric Bass"));
    mouse->click(item("sound:Round Bass"));
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return secondRow->property("title").toString() == QStringLiteral("Round Bass"); }, 10000));
    EXPECT_TRUE(soundMarked("Round Bass", "choose-bass"));
    // The first made current by its row: the library goes to its piano.
    mouse->click(firstRow);
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return currentChannel() == first; }, 10000));
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] {
            QQuickItem* piano = program->item(QStringLiteral("sound:Grand Piano"), 0);
            return piano && piano->isVisible();
        },
        5000));
    EXPECT_TRUE(soundMarked("Grand Piano", "choose-first-again"));
}

// View > Shape > Instrument Sound (its key, 2) shows the knobs the current
// instrument's sound publishes, worded as its DSP words them; a knob turns
// that instrument's parameter, and the page follows the current
// instrument. The Effects tab shows the effects instead.
TEST_F(TheWindow, InstrumentSoundShowsTheCurrentInstrumentsKnobsAndFollowsIt)
{
    const auto instrumentIn = [&](const QString& channel) {
        return controllers::text(program->channelState(channel, "Instrument1"));
    };
    const QString piano = instrumentIn(program->channels().first());
    const auto dspState = [&](const QString& id, const QString& name) {
        return state(QStringLiteral("/Client/Instruments/%1/DSP/%2").arg(id, name));
    };
    show("Play");
    guitest::typeKeys("2");
    QQuickItem* sound = item("instrumentSound");
    ASSERT_TRUE(sound);
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return sound->isVisible(); }, 10000));
    EXPECT_TRUE(lit("viewSpace:Shape", Pixel::Shows, "sound-tab"));
    EXPECT_TRUE(lit("shapeTab:Sound", Pixel::Shows, "sound-tab"));
    EXPECT_EQ(sound->property("title").toString().toStdString(), "Sound of Grand Piano");

    // The knobs the sound names, each captioned and valued as the sound
    // words it; a knob it leaves unnamed drives nothing and is not shown.
    int named = 0;
    for (int k = 0; k < 6; ++k) {
        const QString name = QStringLiteral("Param%1").arg(k);
        QQuickItem* caption = item("parameterName:" + name);
        QQuickItem* value = item("parameterValue:" + name);
        ASSERT_TRUE(caption && value) << k;
        const QString worded = shownText(dspState(piano, QStringLiteral("ParamName%1").arg(k)));
        if (worded.isEmpty()) {
            EXPECT_TRUE(varnel::test::processEventsUntil([&] { return !caption->isVisible(); }, 5000))
                << "knob " << k + 1 << " has no name and no job, and shows";
            continue;
        }
        ++named;
        EXPECT_TRUE(caption->isVisible()) << k;
        EXPECT_EQ(caption->property("text").toString().toStdString(), worded.toStdString()) << k;
        EXPECT_EQ(value->property("text").toString().toStdString(),
                  shownText(dspState(piano, QStringLiteral("ParamText%1").arg(k))).toStdString())
            << k;
    }
    EXPECT_GT(named, 0) << "the factory's piano names its knobs";
    EXPECT_LT(named, 6) << "every knob named: the test shows nothing of unnamed ones";
    // A drag turns the piano's first knob.
    const auto turn = [&](const QString& id, const char* step) {
        Property* knob = dspState(id, QStringLiteral("Param0"));
        const float before = knobValue(knob);
        const int by = before > 0.5f ? 40 : -40;
        QQuickItem* control = item("parameter:Param0");
        guitest::pointerDrag(program->view(), control, {control->width() / 2, control->height() / 2}, QPoint(0, by));
        EXPECT_TRUE(varnel::test::processEventsUntil(
            [&] { return std::abs(knobValue(knob) - (before - by / 200.0f)) < 1e-3f; }, 5000))
            << step << ": " << before << " became " << knobValue(knob);
        EXPECT_TRUE(guitest::framePixel(program->view(), item("parameter:Param0:pointer"), {1.5, 2},
                                        colourOf(item("parameter:Param0:pointer")), Pixel::Shows, shot(step)));
    };
    turn(piano, "sound-piano");

    // A new instrument is current: the page is its sound's.
    mouse->click(item("createInstrument"));
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return program->channels().size() == 2; }, 10000));
    const QString second = instrumentIn(program->channels().last());
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return sound->property("title").toString() == QStringLiteral("Sound of Grand Piano 2"); }, 10000))
        << sound->property("title").toString().toStdString();
    const float pianoKnob = knobValue(dspState(piano, QStringLiteral("Param0")));
    turn(second, "sound-second");
    EXPECT_EQ(knobValue(dspState(piano, QStringLiteral("Param0"))), pianoKnob) << "the piano's knob stays";

    // Effects: the other page, by its tab.
    mouse->click(item("shapeTab:Effects"));
    QQuickItem* rack = item("effectRack");
    ASSERT_TRUE(rack);
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return rack->isVisible() && !sound->isVisible(); }, 5000));
    EXPECT_TRUE(lit("shapeTab:Effects", Pixel::Shows, "effects-tab"));
}

// Each effect in a slot shows its parameters (the states its DSP publishes)
// as knobs with their values, or menus, beside its on/off switch and its
// remove button.
TEST_F(TheWindow, AnEffectShowsItsParametersAsKnobsAndMenusBesideItsSwitchAndItsRemoveButton)
{
    const QString channel = program->channels().first();
    show("Shape");
    mouse->click(item("shapeTab:Effects"));
    mouse->click(item("effect:Echo"));
    Property* slot = program->channelState(channel, "Instrument2");
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return !controllers::text(slot).isEmpty(); }, 10000));
    const QString echo = controllers::text(slot);
    const auto parameter = [&](const char* name) {
        return state(QStringLiteral("/Client/Instruments/%1/DSP/%2").arg(echo, QLatin1String(name)));
    };

    // A knob with its value beneath: turned by a drag, the state and its
    // text follow.
    QQuickItem* feedback = item("parameter:Feedback");
    QQuickItem* feedbackValue = item("parameterValue:Feedback");
    ASSERT_TRUE(feedback && feedbackValue);
    EXPECT_EQ(feedbackValue->property("text").toString().toStdString(), shownText(parameter("Feedback")).toStdString());
    const float before = knobValue(parameter("Feedback"));
    guitest::pointerDrag(program->view(), feedback, {feedback->width() / 2, feedback->height() / 2}, QPoint(0, -40));
    EXPECT_TRUE(varnel::test::processEventsUntil(
        [&] { return std::abs(knobValue(parameter("Feedback")) - (before + 0.2f)) < 1e-3f; }, 5000))
        << knobValue(parameter("Feedback"));
    EXPECT_TRUE(varnel::test::processEventsUntil(
        [&] { return feedbackValue->property("text").toString() == shownText(parameter("Feedback")); }, 5000))
        << feedbackValue->property("text").toString().toStdString();
    EXPECT_TRUE(guitest::framePixel(program->view(), item("parameter:Feedback:pointer"), {1.5, 2},
                                    colourOf(item("parameter:Feedback:pointer")), Pixel::Shows, shot("turned")));

    // A list is a menu: another entry picked there.
    Property* mode = parameter("Mode");
    const QStringList modes = controllers::entries(mode);
    ASSERT_GE(modes.size(), 2);
    const int other = controllers::listIndex(mode) == 0 ? 1 : 0;
    mouse->click(item("parameter:Mode:button"));
    QelDeclarativeComboBoxMenu* menu = nullptr;
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return (menu = program->view()->findChild<QelDeclarativeComboBoxMenu*>()) && menu->isVisible(); }, 5000));
    QQuickItem* pick = nullptr;
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return (pick = varnel::test::findItem(menu->view()->rootObject(), "menuEntry:" + modes[other])); }, 5000));
    SceneMouse(menu->view()).click(pick);
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return controllers::listIndex(mode) == other; }, 5000));
    EXPECT_TRUE(varnel::test::processEventsUntil(
        [&] { return item("parameter:Mode:button")->property("text").toString() == modes[other]; }, 5000));

    // Off and on again: the slot's bypass follows, the switch's light too.
    Property* bypass = program->channelState(channel, "Bypass2");
    ASSERT_FALSE(controllers::isOn(bypass));
    EXPECT_TRUE(lit("effectOn:Echo", Pixel::Shows, "on"));
    mouse->click(item("effectOn:Echo"));
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return controllers::isOn(bypass); }, 5000));
    EXPECT_TRUE(lit("effectOn:Echo", Pixel::DoesNotShow, "off"));
    mouse->click(item("effectOn:Echo"));
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return !controllers::isOn(bypass); }, 5000));

    // A second effect; the first taken out, the second moves up.
    mouse->click(item("effect:Hall"));
    Property* third = program->channelState(channel, "Instrument3");
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return !controllers::text(third).isEmpty(); }, 10000));
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return program->item("parameter:RoomSize", 0) != nullptr; },
                                                 5000));
    mouse->click(item("removeEffect:Echo"));
    EXPECT_TRUE(varnel::test::processEventsUntil(
        [&] { return controllers::text(slot) != echo && controllers::text(third).isEmpty(); }, 10000));
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return program->item("insert:Echo", 0) == nullptr
                                                              || !program->item("insert:Echo", 0)->isVisible(); },
                                                 5000));
    const QStringList findings = audit(QStringLiteral("effects"));
    EXPECT_TRUE(findings.isEmpty()) << findings.join('\n').toStdString();
}

// From the smallest window the window allows to a large screen's, in every
// view: no control or text lies over another, no text is cut, every text
// reads at 4.5:1 against what is behind it (measured on the frame), and the
// arranger's grid reaches its view's far corner.
TEST_F(TheWindow, AtEverySizeNothingOverlapsNoTextIsCutAndEveryTextReads)
{
    // Opened on this large screen, the window took of its room, and lay
    // whole on it.
    const QRect screen = program->gui->screen()->availableGeometry();
    EXPECT_GT(opened.width(), 1024);
    EXPECT_GT(opened.height(), 800);
    EXPECT_TRUE(screen.contains(opened))
        << opened.width() << "x" << opened.height() << " at " << opened.x() << "," << opened.y();

    // A clip in the song, selected, so the arranger shows a clip box and
    // its export button is live.
    const QString clip = clipDoubleClickedIntoTheSong();
    ASSERT_FALSE(clip.isEmpty());
    QQuickItem* arranger = item("arranger");
    const double barPixels = arranger->property("barPixels").toDouble();
    const double rowPixels = arranger->property("rowPixels").toDouble();
    mouse->click(item("clip:" + clip), {barPixels / 2, rowPixels / 2});

    const QSize sizes[] = {{1024, 640}, {1600, 1000}, {2560, 1440}};
    const char* const views[] = {"Choose", "Shape", "Play", "Edit", "Share"};
    QStringList findings;
    for (const QSize& size : sizes) {
        resizeWindow(size.width(), size.height());
        for (const char* view : views) {
            show(view);
            findings << audit(QStringLiteral("%1-%2x%3").arg(QLatin1String(view)).arg(size.width()).arg(size.height()));
            if (QLatin1String(view) == QLatin1String("Shape")) {
                // Its other page.
                ASSERT_TRUE(item("instrumentSound") && item("shapeTab:Effects") && item("shapeTab:Sound"));
                const bool sound = item("instrumentSound")->isVisible();
                mouse->click(item(sound ? "shapeTab:Effects" : "shapeTab:Sound"));
                EXPECT_TRUE(varnel::test::processEventsUntil(
                    [&] { return item("instrumentSound")->isVisible() != sound; }, 5000));
                findings << audit(QStringLiteral("Shape-%1-%2x%3")
                                      .arg(QLatin1String(sound ? "effects" : "sound"))
                                      .arg(size.width())
                                      .arg(size.height()));
            }
        }
        // The grid's lines reach the frame's far corner: the last bar line
        // within the frame is drawn there.
        // Each view is made anew when it shows.
        show("Play");
        QQuickItem* page = item("arranger");
        QQuickItem* frame = item("arrangerFrame");
        QQuickItem* grid = item("arrangerGrid");
        ASSERT_TRUE(page && frame && grid);
        const double bar = page->property("barPixels").toDouble();
        const double row = page->property("rowPixels").toDouble();
        const double lastBar = std::floor((frame->width() - 2) / bar) * bar;
        const double lastRowMiddle = (std::floor(frame->height() / row) - 0.5) * row;
        EXPECT_TRUE(guitest::framePixel(program->view(), grid, {lastBar + 0.2, lastRowMiddle},
                                        colourOf(item("arrangerBeatGrid"), "lineColour"), Pixel::Shows,
                                        shot(QStringLiteral("grid-%1").arg(size.width()).toUtf8().constData())))
            << "at " << size.width() << "x" << size.height();
    }
    EXPECT_TRUE(findings.isEmpty()) << findings.join('\n').toStdString();
}

// The home page offers each demo the program has, whole in a small window;
// a click opens it, and the library shows its current sound.
TEST_F(TheWindow, TheHomePageOffersEveryDemoAndAClickOpensIt)
{
    resizeWindow(1024, 640);
    guitest::typeKeys("h");
    QQuickItem* panel = item("homePanel");
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return item("homeScreen")->isVisible(); }, 5000));
    settle();
    varnel::test::saveScreenshot(program->view()->grabFramebuffer(), shot("home-demos"));
    QQuickItem* harbour = item("homeDemo:Harbour");
    ASSERT_TRUE(harbour && item("homeDemo"));
    EXPECT_EQ(item("homeDemo")->property("text").toString().toStdString(), "Lantern demo");
    EXPECT_EQ(harbour->property("text").toString().toStdString(), "Harbour demo");
    // The page's buttons lie whole in the window, none on another, no
    // word cut.
    const QRectF viewRect(0, 0, program->view()->width(), program->view()->height());
    for (const char* name : {"homeDemo", "homeDemo:Harbour", "homeStart", "homeDevices"}) {
        QQuickItem* button = item(name);
        EXPECT_TRUE(viewRect.contains(button->mapRectToScene(QRectF(0, 0, button->width(), button->height()))))
            << name;
    }
    const std::vector<guitest::audit::Element> onPage = guitest::audit::elements(panel, viewRect);
    QStringList findings = guitest::audit::overlaps(onPage, {}) + guitest::audit::cutTexts(onPage);
    EXPECT_TRUE(findings.isEmpty()) << findings.join('\n').toStdString();

    mouse->click(harbour);
    SessionController* session = program->client->sessionController();
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return session->sessionFileName().endsWith(QLatin1String("Harbour.vns")) && !session->isLoadingSession(); },
        30000))
        << session->sessionFileName().toStdString();
    EXPECT_EQ(shownText(state(QStringLiteral("/Client/Conductor/Tempo"))).toStdString(), "92");
    EXPECT_FALSE(item("homeScreen")->isVisible());

    // Its current instrument's sound (the pad, low in the library) shows
    // marked in the library, its category and the sound scrolled into
    // sight in this small window.
    show("Choose");
    const QString pad = controllers::text(state(
        "/Client/Instruments/" + controllers::text(program->channelState(currentChannel(), "Instrument1")) + "/DisplayName"));
    ASSERT_EQ(pad.toStdString(), "Warm Pad");
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return program->item("sound:Warm Pad", 0) != nullptr; }, 5000));
    settle();
    const auto inSight = [&](const QString& row, const QString& list) {
        QQuickItem* shown = item(row);
        QQuickItem* frame = item(list);
        return shown && frame
               && frame->mapRectToScene(QRectF(0, 0, frame->width(), frame->height()))
                      .contains(shown->mapRectToScene(QRectF(0, 0, shown->width(), shown->height())));
    };
    EXPECT_TRUE(inSight("category:Pads", "browserCategories"));
    EXPECT_TRUE(inSight("sound:Warm Pad", "browserSounds"));
    EXPECT_TRUE(soundMarked("Warm Pad", "harbour-pad"));
}

// A window made smaller than it allows (a window manager that ignores the
// minimum): the scene keeps its minimum size and scrolls, so the tabs and
// the transport read whole rather than cut at the window's edge.
TEST_F(TheWindow, BelowItsMinimumSizeTheSceneKeepsItsLayoutAndScrolls)
{
    QQuickItem* skin = item("skin");
    ASSERT_TRUE(skin);
    const QSize sizes[] = {{900, 650}, {640, 480}};
    for (const QSize& size : sizes) {
        SCOPED_TRACE(size.width());
        resizeWindow(size.width(), size.height());
        EXPECT_GE(skin->width(), 1024.0);
        EXPECT_GE(skin->height(), 560.0);
        QQuickItem* across = item("sceneScrollAcross");
        ASSERT_TRUE(across);
        EXPECT_TRUE(across->isVisible()) << "the scene scrolls across";
        // The first tab reads whole, and nothing lies over anything.
        QQuickItem* choose = item("viewSpace:Choose");
        EXPECT_GE(choose->mapToScene(QPointF(0, 0)).x(), 0.0);
        const QStringList findings = audit(QStringLiteral("small-%1x%2").arg(size.width()).arg(size.height()));
        EXPECT_TRUE(findings.isEmpty()) << findings.join('\n').toStdString();
        // Scrolled to the far right, the help button shows whole.
        QQuickItem* handle = item("sceneScrollAcross:handle");
        mouse->drag(handle, {handle->width() / 2, handle->height() / 2}, QPoint(size.width(), 0));
        QQuickItem* help = item("help");
        const QRectF shown = help->mapRectToScene(QRectF(0, 0, help->width(), help->height()));
        EXPECT_LE(shown.right(), program->view()->width()) << "the help button is out of reach";
        EXPECT_GE(shown.left(), 0.0);
        mouse->drag(handle, {handle->width() / 2, handle->height() / 2}, QPoint(-size.width(), 0));
    }
}

// Lists longer than their panels: the mixer's strips scroll clear of the
// master strip, the instruments' list keeps its drop row after its last row,
// a long entry of a combo box keeps the box's arrow, and faders take the
// wheel.
TEST_F(TheWindow, LongListsScrollClearOfWhatFollowsThemAndFadersTakeTheWheel)
{
    // A fader: a notch of the wheel up raises the volume a step.
    const QString first = program->channels().first();
    Property* volume = program->channelState(first, "Volume");
    QQuickItem* fader = item("volume:" + first);
    const float before = controllers::normalized(volume);
    const QPointF at = fader->mapToScene(QPointF(fader->width() / 2, fader->height() / 2));
    guitest::xdotool({"mousemove", QString::number(program->view()->mapToGlobal(at.toPoint()).x()),
                      QString::number(program->view()->mapToGlobal(at.toPoint()).y())});
    guitest::xdotool({"click", "4"});
    EXPECT_TRUE(varnel::test::processEventsUntil(
        [&] { return std::abs(controllers::normalized(volume) - (before + 0.02f)) < 1e-3f; }, 5000))
        << controllers::normalized(volume);

    // Thirty-two instruments' channels (entries of the channel list; their
    // states need not exist for the rows and strips to be laid out).
    Property* channels = program->state(QStringLiteral("/Client/Mixer/Channels"));
    QStringList entries = controllers::entries(channels);
    for (int i = entries.size(); i < 32; ++i)
        entries << QStringLiteral("Extra%1").arg(i);
    controllers::setEntries(channels, entries);
    QQuickItem* list = item("instrumentList");
    QQuickItem* mixerList = item("mixer");
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return list->property("count").toInt() == 32; }, 10000));

    // The instrument list scrolled to its end: the drop row lies below the
    // last row, the two apart.
    QQuickItem* listHandle = item("instrumentListScroll:handle");
    ASSERT_TRUE(item("instrumentListScroll")->isVisible());
    mouse->drag(listHandle, {listHandle->width() / 2, listHandle->height() / 2}, QPoint(0, int(list->height())));
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return list->property("atYEnd").toBool(); }, 5000));
    QQuickItem* lastRow = item("instrumentRow:" + entries.last());
    QQuickItem* dropRow = item("patchDropRow");
    const QRectF lastRect = lastRow->mapRectToScene(QRectF(0, 0, lastRow->width(), lastRow->height()));
    const QRectF dropRect = dropRow->mapRectToScene(QRectF(0, 0, dropRow->width(), dropRow->height()));
    EXPECT_GE(dropRect.top(), lastRect.bottom()) << "the drop row covers the last instrument";
    EXPECT_LE(dropRect.bottom(), list->mapRectToScene(QRectF(0, 0, list->width(), list->height())).bottom() + 1);

    // The mixer scrolled to its end: the last strip shows whole, left of
    // the master strip.
    QQuickItem* mixerHandle = item("mixerScroll:handle");
    ASSERT_TRUE(item("mixerScroll")->isVisible());
    mouse->drag(mixerHandle, {mixerHandle->width() / 2, mixerHandle->height() / 2}, QPoint(int(mixerList->width()), 0));
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return mixerList->property("atXEnd").toBool(); }, 5000));
    QQuickItem* lastStrip = item("strip:" + entries.last());
    QQuickItem* master = item("strip:Master");
    const QRectF stripRect = lastStrip->mapRectToScene(QRectF(0, 0, lastStrip->width(), lastStrip->height()));
    const QRectF masterRect = master->mapRectToScene(QRectF(0, 0, master->width(), master->height()));
    EXPECT_LE(stripRect.right(), masterRect.left()) << "the last strip lies under the master strip";
    EXPECT_TRUE(guitest::framePixel(program->view(), lastStrip, {lastStrip->width() - 4, 12}, colourOf(lastStrip),
                                    Pixel::Shows, shot("last-strip")));

    // A long entry of a list (as a translation may make one): the combo
    // box shortens it and keeps its arrow.
    Property* mode = program->state(QStringLiteral("/Client/MIDIRecorder/RecordMode"));
    QStringList modes = controllers::entries(mode);
    ASSERT_FALSE(modes.isEmpty());
    const int picked = controllers::listIndex(mode);
    modes[picked] = QStringLiteral("Record over what the clip holds and keep nothing of what it held");
    controllers::setEntries(mode, modes);
    controllers::setListIndex(mode, picked);
    QQuickItem* combo = item("recordMode:button");
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return combo->property("text").toString() == modes[picked]; }, 5000))
        << combo->property("text").toString().toStdString();
    settle();
    varnel::test::saveScreenshot(program->view()->grabFramebuffer(), shot("long-entry"));
    QQuickItem* arrow = nullptr;
    QQuickItem* entryText = nullptr;
    for (QQuickItem* child : combo->childItems()) {
        if (child->property("text").toString() == QStringLiteral("\u25be"))
            arrow = child;
        else if (child->property("text").toString() == modes[picked])
            entryText = child;
    }
    ASSERT_TRUE(arrow && entryText);
    const QRectF arrowRect = arrow->mapRectToScene(arrow->boundingRect());
    EXPECT_TRUE(arrow->isVisible());
    EXPECT_LE(arrowRect.right(), combo->mapRectToScene(QRectF(0, 0, combo->width(), combo->height())).right());
    EXPECT_LE(entryText->mapRectToScene(entryText->boundingRect()).right(), arrowRect.left())
        << "the entry runs over the arrow";
    EXPECT_TRUE(entryText->property("truncated").toBool()) << "shortened with an ellipsis";
}

// Tab walks the controls (Shift+Tab back), each with a name a screen
// reader says; every control the mouse reaches, in every view, has one.
TEST_F(TheWindow, TabWalksNamedControlsAndEveryControlHasAnAccessibleName)
{
    QQuickWindow* scene = program->view()->quickWindow();
    const auto focused = [&]() -> QQuickItem* {
        QQuickItem* at = scene->activeFocusItem();
        while (at && at->objectName().isEmpty())
            at = at->parentItem();
        return at;
    };
    QStringList visited;
    for (int i = 0; i < 40; ++i) {
        const QQuickItem* before = scene->activeFocusItem();
        guitest::typeKeys("Tab");
        ASSERT_TRUE(varnel::test::processEventsUntil([&] { return scene->activeFocusItem() != before; }, 5000))
            << "Tab moved nowhere after " << visited.join(", ").toStdString();
        QQuickItem* control = focused();
        ASSERT_NE(control, nullptr);
        EXPECT_FALSE(accessibleName(scene->activeFocusItem()).isEmpty())
            << control->objectName().toStdString() << " has no accessible name";
        visited << control->objectName();
        if (i == 5)
            EXPECT_TRUE(guitest::framePixel(program->view(), control, {control->width() / 2, -1.0},
                                            QColor("#4fa6ff"), Pixel::Shows, shot("focus-ring")))
                << "no ring round " << control->objectName().toStdString();
    }
    for (const char* expected : {"createInstrument", "recordMode:button", "viewSpace:Play", "playStop",
                                 "tempoField:input", "signature:button"})
        EXPECT_TRUE(visited.contains(QLatin1String(expected))) << expected << " not in " << visited.join(", ").toStdString();
    EXPECT_GE(QSet<QString>(visited.begin(), visited.end()).size(), 20);
    // Back one step.
    const QString last = visited.last();
    guitest::typeKeys("shift+Tab");
    EXPECT_TRUE(varnel::test::processEventsUntil(
        [&] { return focused() && focused()->objectName() == visited[visited.size() - 2]; }, 5000))
        << "from " << last.toStdString();

    // Every control of every view (the mouse's, and text inputs), by its
    // accessible name.
    for (const char* view : {"Choose", "Shape", "Shape:Effects", "Play", "Edit", "Share"}) {
        // The Shape view's second page by its tab.
        const bool effects = QLatin1String(view) == QLatin1String("Shape:Effects");
        if (effects) {
            ASSERT_TRUE(item("shapeTab:Effects"));
            mouse->click(item("shapeTab:Effects"));
        } else {
            show(view);
        }
        settle();
        const QRectF viewRect(0, 0, program->view()->width(), program->view()->height());
        for (const guitest::audit::Element& e : guitest::audit::elements(program->view()->rootObject(), viewRect)) {
            if (!e.control)
                continue;
            // A mouse area over a row is the row's (the list names its rows).
            EXPECT_FALSE(accessibleName(e.item).isEmpty())
                << view << ": " << e.describe().toStdString() << " has no accessible name";
        }
    }
}

// Escape closes what is open: the home page, About, a combo box's menu and
// the help window, each leaving what it came over as it was.
TEST_F(TheWindow, EscapeClosesTheHomePageAboutAComboBoxMenuAndTheHelpWindow)
{
    Property* homeShown = state(QStringLiteral("/Client/GUI/ShowHomeDialog"));
    entry("Home")->trigger();
    QQuickItem* homeScreen = item("homeScreen");
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return homeScreen->isVisible(); }, 5000));
    guitest::typeKeys("Escape");
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return !controllers::isOn(homeShown); }, 5000));
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return !homeScreen->isVisible(); }, 5000));

    Property* aboutShown = state(QStringLiteral("/Client/GUI/ShowAboutDialog"));
    entry("About...")->trigger();
    QPointer<QelDeclarativeDialog> about;
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return (about = program->view()->findChild<QelDeclarativeDialog*>()) && about->isVisible(); }, 5000));
    guitest::typeKeys("Escape");
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return about.isNull(); }, 5000));
    EXPECT_FALSE(controllers::isOn(aboutShown));

    Property* signature = state(QStringLiteral("/Client/Conductor/Signature"));
    const int index = controllers::listIndex(signature);
    mouse->click(item("signature:button"));
    QPointer<QelDeclarativeComboBoxMenu> menu;
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return (menu = program->view()->findChild<QelDeclarativeComboBoxMenu*>()) && menu->isVisible(); }, 5000));
    guitest::typeKeys("Down");
    guitest::typeKeys("Escape");
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return menu.isNull(); }, 5000));
    EXPECT_EQ(controllers::listIndex(signature), index) << "Escape picks nothing";

    entry("Varnel Basics")->trigger();
    QPointer<QelWebView> help;
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] {
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (auto* page = qobject_cast<QelWebView*>(widget); page && page->isVisible())
                    help = page;
            return !help.isNull();
        },
        5000));
    // It lies over the main window, whole on the screen.
    const QRect main = program->gui->frameGeometry();
    const QRect shown = help->frameGeometry();
    EXPECT_TRUE(main.contains(shown.center())) << shown.x() << "," << shown.y() << " over " << main.x() << ","
                                                << main.y() << " " << main.width() << "x" << main.height();
    EXPECT_TRUE(program->gui->screen()->availableGeometry().contains(shown));
    varnel::test::saveScreenshot(help->grab().toImage(), shot("help"));
    guitest::xdotool({"windowfocus", "--sync", QString::number(help->winId())});
    guitest::typeKeys("Escape");
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return help.isNull() || !help->isVisible(); }, 5000));
}

/// Waits for the next modal window (a file dialog, a question) that an
/// action about to run opens, keeps its title (and a file dialog's folder in
/// `folder`) and closes it with Escape, as a user who changed their mind.
/// Call right before the action: the modal window runs its own event loop,
/// in which this looks for it.
void dismissNextModal(QString* title, QString* folder)
{
    guitest::whenNextModalShows<QWidget>([title, folder](QWidget* modal) {
        *title = modal->windowTitle().isEmpty() ? QString::fromLatin1(modal->metaObject()->className())
                                                : modal->windowTitle();
        if (auto* files = qobject_cast<QFileDialog*>(modal))
            *folder = files->directory().absolutePath();
        if (guitest::focusBox(modal))
            guitest::typeKeys("Escape");
    });
}

/// The menus on a program that has skipped an update once (so Reset
/// Ignored Updates has something to reset).
class TheMenus : public TheWindow
{
protected:
    void SetUp() override
    {
        ProgramOnAnXServer::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        {
            // Where the program keeps it, for this user.
            const QByteArray previous = qgetenv("HOME");
            qputenv("HOME", home.path().toLocal8Bit());
            AutoUpdateSettings settings(QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation)
                                        + QStringLiteral("/AutoUpdateSettings.xml"));
            const bool saved = settings.addIgnoredVersion(QStringLiteral("99.0"));
            qputenv("HOME", previous);
            ASSERT_TRUE(saved);
        }
        // The user keeps music in the desktop's music folder.
        ASSERT_TRUE(QDir(home.path()).mkpath(QStringLiteral("Music")));
        start();
    }

    /// Every entry of the menu bar below `menu` (null: all), submenus' own
    /// entries included, by object name.
    QStringList entriesOf(QMenu* menu = nullptr) const
    {
        QStringList names;
        QList<QAction*> pending = menu ? menu->actions() : program->gui->menuBar()->actions();
        while (!pending.isEmpty()) {
            QAction* action = pending.takeFirst();
            if (QMenu* sub = action->menu())
                pending += sub->actions();
            if (!action->isSeparator() && !action->objectName().isEmpty() && !action->menu())
                names << action->objectName();
        }
        return names;
    }
    /// Clicks `action` as a user does (guitest::pickFromMenuBar).
    ::testing::AssertionResult pick(QAction* action) { return guitest::pickFromMenuBar(program->gui->menuBar(), action); }
};

TEST_F(TheMenus, EveryMenuEntryDoesSomethingTheUserSees)
{
    QStringList done;
    const auto run = [&](const char* name, const std::function<bool()>& shows) {
        SCOPED_TRACE(name);
        QAction* action = entry(name);
        ASSERT_NE(action, nullptr);
        ASSERT_TRUE(pick(action));
        EXPECT_TRUE(varnel::test::processEventsUntil(shows, 10000)) << name << " showed nothing";
        varnel::test::saveScreenshot(program->gui->grab().toImage(), shot(name));
        done << QString::fromLatin1(name);
    };
    const auto visible = [&](const char* name) {
        return [this, name] {
            QQuickItem* found = program->item(QString::fromLatin1(name), 0);
            return found && found->isVisible();
        };
    };
    const auto tabLit = [&](const char* view) {
        return [this, view] {
            QQuickItem* tab = program->item(QStringLiteral("viewSpace:%1").arg(QLatin1String(view)), 0);
            return tab && tab->property("lit").toBool()
                   && varnel::test::PixelProbe(program->view()->grabFramebuffer())
                          .near(tab->mapToScene(guitest::besideLabel(tab)), colourOf(tab, "litColor"));
        };
    };
    // The window gets the keyboard back once a modal window closed, as a
    // window manager gives it (Xvfb has none).
    const auto modal = [&](const char* name, QString* title, QString* folder) {
        dismissNextModal(title, folder);
        run(name, [title] { return !title->isEmpty(); });
        guitest::showAndFocus(program->gui);
    };

    // File: a new session from the Play view (nothing to save yet) shows
    // the Shape view of a fresh session; the file dialogs show, Import
    // Audio's in the user's music folder.
    show("Play");
    run("New...", tabLit("Shape"));
    for (const char* name : {"Open...", "Save", "Save As...", "Import Audio...", "Export Song...", "Export Stems...",
                             "Export MIDI..."}) {
        QString title;
        QString folder;
        modal(name, &title, &folder);
        if (QLatin1String(name) == QLatin1String("Import Audio..."))
            EXPECT_EQ(folder.toStdString(), home.filePath(QStringLiteral("Music")).toStdString());
    }
    EXPECT_FALSE(entry("Open Recent")->isEnabled()) << "nothing opened before";

    // View.
    run("Play", visible("arranger"));
    run("Edit", visible("pianoRoll"));
    run("Share", tabLit("Share"));
    run("Choose", tabLit("Choose"));
    run("Instrument Sound", [&] { return tabLit("Shape")() && visible("instrumentSound")(); });
    show("Play");
    run("Effects", [&] { return tabLit("Shape")() && visible("effectRack")() && !visible("instrumentSound")(); });
    show("Edit");
    run("Switch View Modes", [&] { return !program->item("mixerPanel", 0)->isVisible(); });
    run("Switch View Modes", [&] { return !program->item("instrumentPanel", 0)->isVisible(); });
    run("Switch View Modes", [&] { return program->item("instrumentPanel", 0)->isVisible(); });
    run("Home", visible("homeScreen"));
    run("Home", [&] { return !program->item("homeScreen", 0)->isVisible(); });
    run("Preferences...", visible("homeScreen"));
    guitest::typeKeys("Escape");
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return !program->item("homeScreen", 0)->isVisible(); }, 5000));
    // Tool tips off: resting on a button shows none; on again, it does.
    QQuickItem* playStop = item("playStop");
    const auto hover = [&] {
        QToolTip::hideText();
        const QPoint at = mouse->inWindow(playStop, mouse->centreOf(playStop));
        QTest::mouseMove(program->gui->windowHandle(), at + QPoint(1, 1));
        QTest::mouseMove(program->gui->windowHandle(), at);
    };
    const auto tipShows = [] { return QToolTip::isVisible(); };
    run("Tooltips", [&] { return !entry("Tooltips")->isChecked(); });
    hover();
    EXPECT_FALSE(varnel::test::happensWithin(tipShows, 2500)) << "a tool tip while they are off";
    run("Tooltips", [&] { return entry("Tooltips")->isChecked(); });
    hover();
    EXPECT_TRUE(varnel::test::processEventsUntil(tipShows)) << "no tool tip while they are on";
    EXPECT_EQ(QToolTip::text().toStdString(), "Play");

    // Edit: undo and redo of a tempo typed in.
    mouse->click(item("tempoField"));
    guitest::typeText("100");
    guitest::typeKeys("Return");
    QQuickItem* tempo = item("tempoField:input");
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return tempo->property("text").toString() == "100"; }, 5000));
    run("Undo", [&] { return tempo->property("text").toString() == "120"; });
    run("Redo", [&] { return tempo->property("text").toString() == "100"; });

    // The arranger's entries, on a clip double-clicked into the song.
    const QString clip = clipDoubleClickedIntoTheSong();
    ASSERT_FALSE(clip.isEmpty());
    QQuickItem* arranger = item("arranger");
    const double bar = arranger->property("barPixels").toDouble();
    const double row = arranger->property("rowPixels").toDouble();
    mouse->click(item("clip:" + clip), {bar / 4, row / 2});
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return text(QStringLiteral("/Client/Arranger/SelectedClip")) == clip; }, 5000));
    SongArrangerController* songs = program->client->arrangerController();
    const size_t clips = songs->clips().size();
    run("Duplicate Clip", [&] {
        const QString copy = text(QStringLiteral("/Client/Arranger/SelectedClip"));
        QQuickItem* box = copy != clip ? program->item("clip:" + copy, 0) : nullptr;
        return box && box->isVisible() && songs->clips().size() > clips;
    });
    const bool gaps = entry("Arranger Gap Closing")->isChecked();
    run("Arranger Gap Closing", [&] { return entry("Arranger Gap Closing")->isChecked() != gaps; });

    // The piano roll's entries, on the clip: a note drawn with the pencil.
    mouse->click(item("clip:" + clip), {bar / 4, row / 2});
    show("Edit");
    run("Pencil Tool", [&] { return item("pianoRollTool:Pencil")->property("lit").toBool(); });
    QQuickItem* roll = item("pianoRoll");
    QQuickItem* canvas = item("pianoRollCanvas");
    const double beatWidth = roll->property("beatWidth").toDouble();
    const double rowHeight = roll->property("rowHeight").toDouble();
    // The empty clip's piano roll opens on C4: the wheel brings C5 into view.
    QQuickItem* rollFrame = item("pianoRollFrame");
    const QPointF c5(0.1 * beatWidth, (127 - 72 + 0.5) * rowHeight);
    ASSERT_TRUE(guitest::wheelUntil(program->view(), rollFrame, true, [&] {
        return QRectF(0, 0, rollFrame->width(), rollFrame->height()).contains(canvas->mapToItem(rollFrame, c5));
    }));
    mouse->drag(canvas, c5, QPoint(int(beatWidth * 0.8), 0));
    QObject* notes = roll->property("model").value<QObject*>();
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return notes->property("notesCount").toInt() == 1; }, 5000));
    QQuickItem* note = nullptr;
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return (note = program->item("note:0", 0)) != nullptr; }, 5000));
    run("Pointer Tool", [&] { return item("pianoRollTool:Pointer")->property("lit").toBool(); });
    const QColor unselected = colourOf(note);
    run("Select All", [&] { return colourOf(note) != unselected; });
    run("Velocity Tool", [&] { return item("pianoRollTool:Velocity")->property("lit").toBool(); });
    run("Triplet Grid", [&] { return item("pianoRollTriplets")->property("lit").toBool(); });
    run("Triplet Grid", [&] { return !item("pianoRollTriplets")->property("lit").toBool(); });
    const bool lengths = entry("Align Note Lengths")->isChecked();
    run("Align Note Lengths", [&] { return entry("Align Note Lengths")->isChecked() != lengths; });
    // A note moved off the grid by a user's nudge: Align puts it back.
    auto* dsp = dynamic_cast<DSPClipController*>(songs->findClip(clip));
    ASSERT_NE(dsp, nullptr);
    std::vector<ClipEvent> events = dsp->events();
    ASSERT_EQ(events.size(), 1u);
    const double start = events[0].time;
    events[0].time += 0.1;
    events[0].endTime += 0.1;
    // A modulation-wheel move recorded with the note.
    events.push_back(ClipEvent::makeControlChange(start + 0.5, 1, 64));
    dsp->setEvents(events);
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return std::abs(note->x() - (start + 0.1) * beatWidth) < 1; },
                                                 5000));
    run("Align Selection to Grid", [&] { return std::abs(note->x() - start * beatWidth) < 1; });
    // Delete CC Data: the entry can be used while the clip holds controller
    // data; afterwards it cannot, and the step can be undone.
    QObject* service = program->view()->rootContext()->contextProperty(QStringLiteral("VEXA")).value<QObject*>();
    auto* steps = service ? qobject_cast<UndoManager*>(service->property("undoManager").value<QObject*>()) : nullptr;
    ASSERT_NE(steps, nullptr);
    const int stepsBefore = steps->index();
    run("Delete CC Data", [&] { return !entry("Delete CC Data")->isEnabled(); });
    EXPECT_EQ(dsp->events().size(), 1u) << "the note stays, the controller data goes";
    EXPECT_EQ(steps->index(), stepsBefore + 1) << "one step to undo";

    // Stop All Notes: the cued clip playing stops.
    show("Play");
    mouse->click(item("playStop"));
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return controllers::isOn(state(QStringLiteral("/Client/Arranger/ConductorIsPlaying"))); }, 10000));
    run("Stop All Notes", [&] {
        QQuickItem* lamp = program->item("playLamp:" + clip, 0);
        return !lamp || !lamp->isVisible();
    });

    // Help.
    const auto helpShowing = [](const char* page) {
        return [page] {
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (auto* view = qobject_cast<QelWebView*>(widget); view && view->isVisible()
                    && view->url().path().endsWith(QLatin1String(page)) && view->title() != QString())
                    return true;
            return false;
        };
    };
    // Each guide comes up in front with the keyboard; Escape closes it, and
    // the main window has the keyboard again (Xvfb has no window manager
    // to give it back).
    const auto helpGone = [] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (qobject_cast<QelWebView*>(widget) && widget->isVisible())
                return false;
        return true;
    };
    for (const auto& [name, page] : {std::pair{"Varnel Basics", "/Tutorial.html"},
                                     std::pair{"Varnel User Guide", "/UserGuide.html"}}) {
        run(name, helpShowing(page));
        guitest::typeKeys("Escape");
        EXPECT_TRUE(varnel::test::processEventsUntil(helpGone, 5000)) << name;
        guitest::showAndFocus(program->gui);
    }
    run("Check for Updates...", [&] {
        QQuickItem* status = program->item("homeUpdateStatus", 0);
        return status && status->isVisible() && status->property("text").toString().contains("unable to check");
    });
    guitest::typeKeys("Escape");
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return !program->item("homeScreen", 0)->isVisible(); }, 5000));
    run("Reset Ignored Updates...", [&] { return program->item("homeScreen", 0)->isVisible() && !entry("Reset Ignored Updates...")->isEnabled(); });
    guitest::typeKeys("Escape");
    run("About...", [&] {
        auto* about = program->view()->findChild<QelDeclarativeDialog*>();
        QQuickItem* version = about && about->view()->rootObject()
                                  ? varnel::test::findItem(about->view()->rootObject(), "aboutVersion")
                                  : nullptr;
        return version && version->property("text").toString().startsWith("Version ")
               && version->property("text").toString().size() > 8;
    });
    if (auto* about = program->view()->findChild<QelDeclarativeDialog*>())
        if (QQuickItem* close = varnel::test::findItem(about->view()->rootObject(), "aboutClose"))
            SceneMouse(about->view()).click(close);
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return program->view()->findChild<QelDeclarativeDialog*>() == nullptr; }, 5000));

    // Left: what this program without a drum-pad controller cannot offer
    // (greyed out), and the two entries that ask a question first (Reset
    // MIDI mapping, Quit), which the main window's own test answers.
    QStringList left;
    for (const QString& name : entriesOf())
        if (!done.contains(name))
            left << name;
    EXPECT_EQ(left.join(", ").toStdString(),
              "Quit Qel Sound Labs Varnel, Automatic Drum Pad Mapping, Reset MIDI mapping")
        << "every other entry was used";
    EXPECT_FALSE(entry("Automatic Drum Pad Mapping")->isEnabled());
}

} // namespace
