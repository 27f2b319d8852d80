#pragma once
// The program as the user meets it on an X server: started on the test's
// home folder, shown and focused, and past the home page that shows at every
// start (the user clicks Start). Starting again on the same folder is the
// same user starting the program again.
//
// GUI thread only.

#include "ProgramRig.h"
#include "XServerInput.h"

#include "Arranger/SongArrangerController.h"
#include "Clips/ClipFactory.h"
#include "Clips/DSPClipController.h"
#include "Requests/InstrumentManager.h"
#include "Session/SessionController.h"
#include "Support/PropertyValues.h"
#include "TestSupport/EventWait.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace guitest {

/// Clicks the home page's Start and waits until the page has closed.
inline void leaveHome(ProgramRig& program, SceneMouse& mouse)
{
    QQuickItem* start = program.item(QStringLiteral("homeStart"));
    ASSERT_TRUE(start && start->isVisible());
    mouse.click(start);
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return !controllers::isOn(program.state(QStringLiteral("/Client/GUI/ShowHomeDialog"))); }, 5000));
}

/// Starts the program into `program` with its mouse in `mouse` (the previous
/// ones go first; `beforeStart` and `personalityFolder` as ProgramRig takes
/// them) and waits for the default instrument's channel, which the program
/// makes at start.
inline void startProgram(const varnel::test::TempDir& home, std::unique_ptr<ProgramRig>& program,
                         std::unique_ptr<SceneMouse>& mouse, const std::function<void(VEXA&)>& beforeStart = {},
                         const QString& personalityFolder = QString())
{
    mouse.reset();
    program.reset();
    program = std::make_unique<ProgramRig>(home, beforeStart, personalityFolder);
    showAndFocus(program->gui);
    mouse = std::make_unique<SceneMouse>(program->view());
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return !program->channels().isEmpty(); }));
}

/// Clicks the home page's demo button and waits until the demo's
/// instruments have replaced the new session's and the demo has finished
/// opening (a cue given while it loads would be the loading session's).
inline void openDemoFromHome(ProgramRig& program, SceneMouse& mouse)
{
    const QStringList startChannels = program.channels();
    QQuickItem* demo = program.item(QStringLiteral("homeDemo"));
    ASSERT_TRUE(demo);
    mouse.click(demo);
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return program.channels().size() > 1 && program.channels() != startChannels; }, 30000));
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return !program.client->sessionController()->isLoadingSession(); }, 30000));
}

/// Once the session `file` stands open: named, and done loading (what it
/// holds is in place). A session opens inside the action that asks for it,
/// or at the next idle pass for a request written to a state.
inline ::testing::AssertionResult sessionOpens(ProgramRig& program, const QString& file)
{
    SessionController* session = program.client->sessionController();
    if (varnel::test::processEventsUntil(
            [&] { return session->sessionFileName() == file && !session->isLoadingSession(); }))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "open: " << session->sessionFileName().toStdString()
                                         << (session->isLoadingSession() ? " (loading)" : "");
}

/// A test of the whole program on an X server: the user's folder, and the
/// program with its mouse, which go first.
class ProgramOnAnXServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(onAnXServer());
        ASSERT_TRUE(home.isValid());
    }
    void TearDown() override
    {
        mouse.reset();
        program.reset();
    }

    /// The skin's item named `name`; a test fails where it is missing.
    QQuickItem* item(const QString& name)
    {
        QQuickItem* found = program->item(name);
        EXPECT_NE(found, nullptr) << name.toStdString();
        return found;
    }
    /// A state's text by its path.
    QString text(const char* path) { return controllers::text(program->state(QString::fromLatin1(path))); }
    /// A number and a text of the clip `clip`'s states.
    double clipNumber(const QString& clip, const char* name)
    {
        return controllers::number(program->state("/Client/Arranger/Clips/" + clip + "/" + name));
    }
    QString clipText(const QString& clip, const char* name)
    {
        return controllers::text(program->state("/Client/Arranger/Clips/" + clip + "/" + name));
    }
    /// Pulls the right edge of `clip`'s box in the arranger with the
    /// pointer until the clip is `bars` bars long.
    void trimTo(const QString& clip, int bars)
    {
        QQuickItem* arranger = item(QStringLiteral("arranger"));
        ASSERT_TRUE(arranger);
        const double bar = arranger->property("barPixels").toDouble();
        const double barBeats = arranger->property("beatsPerBar").toDouble();
        QQuickItem* box = item("clip:" + clip);
        QQuickItem* edge = box ? varnel::test::findItem(box, QStringLiteral("rightEdge")) : nullptr;
        ASSERT_TRUE(edge);
        movePointer(program->view()->mapToGlobal(edge->mapToScene(mouse->centreOf(edge)).toPoint()));
        pressButton();
        movePointerBy(int(std::lround(bars * bar - box->width())), 0);
        releaseButton();
        ASSERT_TRUE(varnel::test::processEventsUntil(
            [&] { return clipNumber(clip, "LoopedLength") == bars * barBeats; }, 10000))
            << clipNumber(clip, "LoopedLength") << " beats, not " << bars * barBeats;
    }
    /// A double click on the arranger's grid at `content` (a point of the
    /// grid's content, in view); the clip it makes, once its box shows.
    QString makeClipAt(const QPointF& content)
    {
        const QString before = text("/Client/Arranger/EditClip");
        mouse->doubleClick(item("arrangerCells"), content);
        varnel::test::processEventsUntil(
            [&] {
                const QString now = text("/Client/Arranger/EditClip");
                return !now.isEmpty() && now != before && program->item("clip:" + now, 0);
            },
            10000);
        const QString made = text("/Client/Arranger/EditClip");
        EXPECT_NE(made, before) << "no clip made";
        return made;
    }
    /// A click on the box of the clip `clip`, then Ctrl+D: its copy in
    /// `copy`.
    void duplicateByKeys(const QString& clip, QString* copy)
    {
        QQuickItem* box = item("clip:" + clip);
        ASSERT_TRUE(box) << "no box for " << clip.toStdString();
        mouse->click(box, mouse->centreOf(box));
        ASSERT_TRUE(varnel::test::processEventsUntil([&] { return text("/Client/Arranger/SelectedClip") == clip; }, 5000));
        guitest::typeKeys("ctrl+d");
        ASSERT_TRUE(varnel::test::processEventsUntil(
            [&] {
                const QString chosen = text("/Client/Arranger/SelectedClip");
                return chosen != clip && !chosen.isEmpty() && program->item("clip:" + chosen, 0);
            },
            10000));
        *copy = text("/Client/Arranger/SelectedClip");
    }
    /// A clip of `type` made by the arranger's factory in `parent` (a
    /// group's id; empty: the top level) at bar `bar` and row `row` there
    /// (counted from 0), `bars` bars long; a MIDI clip plays `notes` (one
    /// bar of content, looped) on `instrument`. Its id.
    QString makeClip(const char* type, const QString& parent, double bar, double row, double bars,
                     const QString& instrument = QString(), const std::vector<ClipEvent>& notes = {})
    {
        SongArrangerController* arranger = program->client->arrangerController();
        ClipController* clip = arranger->clipFactory()->createClip(QString::fromLatin1(type));
        if (!clip) {
            ADD_FAILURE() << "the arranger made no " << type;
            return QString();
        }
        const QString id = QString::fromStdString(clip->name());
        const QString path = "/Client/Arranger/Clips/" + id + "/";
        const double barBeats = controllers::number(program->state(QStringLiteral("/Client/Arranger/CurrentBarWidth")));
        const double rowUnits = controllers::number(program->state(QStringLiteral("/Client/Arranger/DefaultClipHeight")));
        if (!parent.isEmpty())
            controllers::setText(program->state(path + "ParentID"), parent);
        controllers::setNumber(program->state(path + "LocalXPosition"), bar * barBeats);
        controllers::setNumber(program->state(path + "LocalYPosition"), row * rowUnits);
        controllers::setNumber(program->state(path + "LoopedLength"), bars * barBeats);
        if (auto* midi = dynamic_cast<DSPClipController*>(clip)) {
            controllers::setNumber(program->state(path + "Length"), barBeats);
            controllers::setNumber(program->state(path + "StartBeat"), 0.0);
            controllers::setNumber(program->state(path + "EndBeat"), barBeats);
            controllers::setText(program->state(path + "InstrumentId"), instrument);
            midi->setEvents(notes);
        }
        return id;
    }
    /// An instrument of the factory library by its patch file below
    /// "Instrument/Patches"; its id.
    QString makeInstrument(const char* patch)
    {
        const QString id = program->client->instrumentManager()->createInstrument(
            QStringLiteral("vfs:/Instrument/Patches/") + QLatin1String(patch), QString(), false);
        EXPECT_FALSE(id.isEmpty()) << patch;
        return id;
    }
    /// Shows one of the window's views ("Arranger", "PianoRoll", ...) by its tab.
    void show(const char* view)
    {
        mouse->click(item(QStringLiteral("viewSpace:%1").arg(QLatin1String(view))));
        QCoreApplication::processEvents();
    }

    varnel::test::TempDir home;
    std::unique_ptr<ProgramRig> program;
    std::unique_ptr<SceneMouse> mouse;
};

/// startProgram, then past the home page.
inline void startPastHome(const varnel::test::TempDir& home, std::unique_ptr<ProgramRig>& program,
                          std::unique_ptr<SceneMouse>& mouse)
{
    startProgram(home, program, mouse);
    if (!::testing::Test::HasFatalFailure())
        leaveHome(*program, *mouse);
}

} // namespace guitest
