// Sessions as a user meets them in the whole program on a real X server:
// what a save would keep marks the session modified (the title says so and
// quitting asks), while opening, playing, stopping, scrolling and picking
// clips do not; choosing instruments and clips leaves no undo step, so
// Ctrl+Z takes back the edit before them; after an undo they, and a create
// whose file does not load, leave Ctrl+Y its edit to redo and the saved
// point where it was; a session saved by keys under a name typed without its
// ending opens again by its package folder through File > Open, and a quit
// after a fader move asks to save it, after which it opens with the fader
// where it was left. A file that cannot be imported is named in a message
// with the reason, and so is what a song from elsewhere names that could not
// be read. Every probed frame is kept as a screenshot.

#include "StartPastHome.h"

#include "../app/SongStates.h"

#include "Session/SessionController.h"
#include "StateMap/StateTranslator/ChildListTranslator.h"

#include "TestSupport/FifoRescue.h"
#include "TestSupport/TestShotName.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>

#include <functional>
#include <memory>

#include <sys/stat.h>

namespace sessionxvfbtest {

using guitest::Pixel;
using guitest::ProgramRig;
using guitest::SceneMouse;

QString shotName(const char* step)
{
    return varnel::test::testShotName("Session", step);
}

class Sessions : public guitest::ProgramOnAnXServer
{
protected:
    SessionController* session() const { return program->client->sessionController(); }
    QString title() const { return program->gui->windowTitle(); }
    bool titleSaysEdited() const { return title().endsWith(QStringLiteral(" - Edited")); }
    Property* state(const QString& path) { return program->state(path); }
    /// File > Open by keys, `path` typed into the dialog; waits for the
    /// dialog to close and the session `file` to stand open.
    void openByKeys(const QString& path, const QString& file)
    {
        const auto answer = guitest::answerNextFileDialog(path);
        guitest::typeKeys("ctrl+o");
        ASSERT_TRUE(varnel::test::processEventsUntil([&] { return answer->closed; })) << "the file dialog is open";
        ASSERT_TRUE(guitest::sessionOpens(*program, file));
    }
    /// Saves by keys (Ctrl+S, or Ctrl+Shift+S with `as`, whose dialog gets
    /// `path` typed); waits until the session stands saved as `file`.
    void saveByKeys(const QString& file, bool as = false, const QString& path = QString())
    {
        std::shared_ptr<const guitest::DialogAnswer> answer;
        if (as)
            answer = guitest::answerNextFileDialog(path);
        guitest::typeKeys(as ? "ctrl+shift+s" : "ctrl+s");
        if (answer)
            ASSERT_TRUE(varnel::test::processEventsUntil([&] { return answer->closed; })) << "the file dialog is open";
        ASSERT_TRUE(varnel::test::processEventsUntil(
            [&] { return session()->sessionFileName() == file && !session()->isModified(); }))
            << session()->sessionFileName().toStdString();
    }
    /// Starts the program and opens the demo from the home page; its
    /// channels, two at least, in `channels`.
    void openDemo(QStringList* channels)
    {
        guitest::startProgram(home, program, mouse);
        ASSERT_FALSE(HasFatalFailure());
        guitest::openDemoFromHome(*program, *mouse);
        ASSERT_FALSE(HasFatalFailure());
        *channels = program->channels();
        ASSERT_GE(channels->size(), 2);
    }
    /// Quits by keys; a question that comes is answered with `keys`. Answers
    /// whether the window closed, with the question in `asked`.
    bool quitByKeys(const char* keys, QString* asked)
    {
        VEXAGUI* window = program->gui;
        // The watch may look once more after the test has let the window
        // go: it must not read a window that is gone.
        const QPointer<VEXAGUI> watched(window);
        const auto answer =
            guitest::answerNextMessageBox(keys, [watched] { return !watched || !watched->isVisible(); });
        guitest::typeKeys("ctrl+q");
        const bool closed = varnel::test::processEventsUntil([&] { return !window->isVisible(); });
        *asked = answer->shown;
        return closed;
    }

};

TEST_F(Sessions, WhatASaveKeepsMarksTheSessionModifiedAndNothingElseDoes)
{
    // The demo opened from the home page: nothing changed yet.
    guitest::startProgram(home, program, mouse);
    ASSERT_FALSE(HasFatalFailure());
    const QStringList startChannels = program->channels();
    mouse->click(item("homeDemo"));
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return program->channels() != startChannels && !session()->isLoadingSession(); }, 30000));
    EXPECT_FALSE(session()->isModified()) << "opened";
    EXPECT_FALSE(titleSaysEdited()) << title().toStdString();

    // Played, stopped, scrolled and picked as a user does.
    show("Play");
    const QString clip = controllers::text(state("/Client/Arranger/SelectedClip"));
    ASSERT_FALSE(clip.isEmpty());
    // The song the clip belongs to, which a click on the clip cues.
    QString song = clip;
    for (QString parent; !(parent = controllers::text(state("/Client/Arranger/Clips/" + song + "/ParentID"))).isEmpty();)
        song = parent;
    QQuickItem* box = item("clip:" + clip);
    QQuickItem* arranger = item("arranger");
    QQuickItem* play = item("playStop");
    ASSERT_TRUE(box && arranger && play);
    const struct
    {
        const char* name;
        std::function<void()> act;
    } nonChanges[] = {
        {"select",
         [&] {
             mouse->click(box, {box->width() / 2, box->height() / 2});
             ASSERT_TRUE(varnel::test::processEventsUntil(
                 [&] { return controllers::isOn(state("/Client/Arranger/Clips/" + song + "/PlayCued")); }, 5000));
             controllers::setText(state("/Client/Arranger/EditClip"), clip);
             // The next idle pass makes the cued song playable.
             ASSERT_TRUE(varnel::test::processEventsUntil(
                 [&] { return controllers::isEditable(state("/Client/Arranger/PlayCued")); }, 5000));
         }},
        {"play",
         [&] {
             mouse->click(play);
             ASSERT_TRUE(varnel::test::processEventsUntil(
                 [&] { return controllers::isOn(state("/Client/Arranger/ConductorIsPlaying")); }, 10000));
         }},
        {"stop",
         [&] {
             mouse->click(play);
             ASSERT_TRUE(varnel::test::processEventsUntil(
                 [&] { return !controllers::isOn(state("/Client/Arranger/ConductorIsPlaying")); }, 10000));
         }},
        {"scroll",
         [&] {
             const QPoint at = program->view()->mapToGlobal(
                 arranger->mapToScene(QPointF(arranger->width() / 2, arranger->height() / 2)).toPoint());
             guitest::movePointer(at);
             guitest::turnWheel(false);
             // The arranger's own view states, as the skin keeps them.
             controllers::setNumber(state("/Client/Arranger/ContentX"), 40.0);
             controllers::setNumber(state("/Client/Arranger/ContentY"), 12.0);
         }},
    };
    for (const auto& row : nonChanges) {
        SCOPED_TRACE(row.name);
        row.act();
        QCoreApplication::processEvents();
        EXPECT_FALSE(session()->isModified());
        EXPECT_FALSE(titleSaysEdited()) << title().toStdString();
    }
    varnel::test::saveScreenshot(program->view()->grabFramebuffer(), shotName("unchanged"));

    // Saved into a package of the user's, then each change the save would
    // keep, one at a time, saved again after each.
    const QString table = home.filePath(QStringLiteral("Table.vnsp/Table.vns"));
    saveByKeys(table, true, home.filePath(QStringLiteral("Table")));
    ASSERT_FALSE(HasFatalFailure());
    const QString channel = program->channels().first();
    const auto channelState = [&](const char* name) { return program->channelState(channel, name); };
    const struct
    {
        const char* name;
        std::function<void()> change;
    } changes[] = {
        {"fader", [&] { controllers::setNormalized(channelState("Volume"), 0.3f); }},
        {"pan", [&] { controllers::setNormalized(channelState("Pan"), 0.2f); }},
        {"mute", [&] { controllers::setOn(channelState("Mute"), true); }},
        {"solo", [&] { controllers::setOn(channelState("Solo"), true); }},
        {"send", [&] { controllers::setNormalized(channelState("AUX1-1"), 0.9f); }},
        {"tempo",
         [&] {
             Property* tempo = state("/Client/Conductor/Tempo");
             controllers::setNormalized(tempo, controllers::normalized(tempo) > 0.5f ? 0.25f : 0.75f);
         }},
        {"clip edit",
         [&] {
             Property* position = state("/Client/Arranger/Clips/" + clip + "/LocalXPosition");
             controllers::setNumber(position, controllers::number(position) + 4.0);
         }},
    };
    for (const auto& row : changes) {
        SCOPED_TRACE(row.name);
        ASSERT_FALSE(session()->isModified());
        row.change();
        QCoreApplication::processEvents();
        EXPECT_TRUE(session()->isModified());
        EXPECT_TRUE(titleSaysEdited()) << title().toStdString();
        saveByKeys(table);
        EXPECT_FALSE(titleSaysEdited()) << title().toStdString();
    }

    // Nothing left to save: quitting asks nothing.
    QString asked;
    EXPECT_TRUE(quitByKeys("Escape", &asked));
    EXPECT_TRUE(asked.isEmpty()) << asked.toStdString();
}

TEST_F(Sessions, ASavedPackageOpensByKeysAndAQuitAfterAFaderMoveAsksToSaveIt)
{
    guitest::startPastHome(home, program, mouse);
    ASSERT_FALSE(HasFatalFailure());
    const QString channel = program->channels().first();

    // File > Save As (Ctrl+Shift+S), the name typed without its ending.
    const QString file = home.filePath(QStringLiteral("Journey.vnsp/Journey.vns"));
    saveByKeys(file, true, home.filePath(QStringLiteral("Journey")));
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(QFileInfo(file).isFile());

    // Started again; File > Open (Ctrl+O) with the package's folder typed.
    guitest::startPastHome(home, program, mouse);
    ASSERT_FALSE(HasFatalFailure());
    openByKeys(home.filePath(QStringLiteral("Journey.vnsp")), file);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(program->channels().contains(channel));
    EXPECT_EQ(title(), QStringLiteral("Qel Sound Labs Varnel - Journey.vns"));

    // The fader dragged down: the title says the session is edited.
    Property* volume = program->channelState(channel, "Volume");
    const float before = controllers::normalized(volume);
    QQuickItem* cap = item("volume:" + channel + ":cap");
    ASSERT_NE(cap, nullptr);
    mouse->drag(cap, {cap->width() / 2, cap->height() / 2}, QPoint(0, 30));
    const float moved = controllers::normalized(volume);
    ASSERT_LT(moved, before);
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return titleSaysEdited(); }, 5000)) << title().toStdString();

    // Quit (Ctrl+Q): the program asks; Return takes the default, Save.
    QString asked;
    ASSERT_TRUE(quitByKeys("Return", &asked));
    EXPECT_EQ(asked, QStringLiteral("Do you want to save the changes made to the current session?"));

    // Started again; File > Open with the session file typed: the fader is
    // where it was left, and drawn there.
    guitest::startPastHome(home, program, mouse);
    ASSERT_FALSE(HasFatalFailure());
    openByKeys(file, file);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FLOAT_EQ(controllers::normalized(program->channelState(channel, "Volume")), moved);
    EXPECT_FALSE(session()->isModified());
    QQuickItem* reopened = item("volume:" + channel + ":cap");
    QQuickItem* fader = item("volume:" + channel);
    ASSERT_TRUE(reopened && fader);
    const double travel = fader->property("travel").toDouble();
    EXPECT_NEAR(reopened->y(), (1.0 - moved) * travel, 0.5);
    EXPECT_TRUE(guitest::framePixel(program->view(), fader, {fader->width() / 2, reopened->y() + reopened->height() / 4},
                                    reopened->property("color").value<QColor>(), Pixel::Shows, shotName("reopened")));
}

/// The visible boxes under `item` of clips that hold no other (a group's
/// box lies under its clips' boxes), by their clip ids, in the order met.
QStringList clipBoxes(QQuickItem* item)
{
    QStringList ids;
    for (QQuickItem* child : item->childItems()) {
        const QStringList inside = clipBoxes(child);
        if (inside.isEmpty() && child->isVisible() && child->objectName().startsWith(QLatin1String("clip:")))
            ids << child->objectName().mid(5);
        ids << inside;
    }
    return ids;
}

// Choosing is no edit: a click on an instrument's row or strip makes it the
// current one, a click on a clip in Play makes it the one Edit shows (and
// its instrument current); neither changes the song. The title stays,
// Ctrl+Z takes back the real edit made before them (and Ctrl+Y brings it
// back), and quitting asks nothing.
TEST_F(Sessions, ChoosingInstrumentsAndClipsIsNoEditAndUndoTakesBackTheEditBefore)
{
    QStringList channels;
    openDemo(&channels);
    ASSERT_FALSE(HasFatalFailure());

    // The real edit: another tempo, saved.
    Property* tempo = state("/Client/Conductor/Tempo");
    const float original = controllers::normalized(tempo);
    const float changed = original > 0.5f ? 0.25f : 0.75f;
    controllers::setNormalized(tempo, changed);
    saveByKeys(home.filePath(QStringLiteral("Chosen.vnsp/Chosen.vns")), true, home.filePath(QStringLiteral("Chosen")));
    ASSERT_FALSE(HasFatalFailure());
    QAction* undo = program->gui->menuAction(QStringLiteral("Undo"));
    ASSERT_NE(undo, nullptr);
    const QString lastEdit = undo->text();
    ASSERT_TRUE(lastEdit.contains(QStringLiteral("Tempo"))) << lastEdit.toStdString();
    const auto currentChannel = [&] { return text("/Client/Mixer/CurrentStandardMixerChannelID"); };
    const auto nothingChanged = [&](const QString& what) {
        QCoreApplication::processEvents();
        EXPECT_FALSE(session()->isModified()) << what.toStdString();
        EXPECT_FALSE(titleSaysEdited()) << what.toStdString() << ": " << title().toStdString();
        EXPECT_EQ(undo->text().toStdString(), lastEdit.toStdString()) << what.toStdString();
    };

    // Each instrument by its row, back to the first by its strip.
    show("Choose");
    for (const QString& channel : channels.mid(1) + channels.mid(0, 1)) {
        mouse->click(item("instrumentRow:" + channel));
        EXPECT_TRUE(varnel::test::processEventsUntil([&] { return currentChannel() == channel; }, 10000))
            << channel.toStdString();
        nothingChanged("row " + channel);
    }
    QQuickItem* strip = item("name:" + channels[1]);
    ASSERT_NE(strip, nullptr);
    mouse->click(strip);
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return currentChannel() == channels[1]; }, 10000));
    nothingChanged("strip " + channels[1]);

    // Clips in Play: each becomes the clip Edit shows.
    show("Play");
    QQuickItem* arranger = item("arranger");
    ASSERT_NE(arranger, nullptr);
    const QStringList clips = clipBoxes(arranger);
    ASSERT_GE(clips.size(), 2);
    for (const QString& clip : clips.mid(0, 3)) {
        QQuickItem* box = item("clip:" + clip);
        ASSERT_NE(box, nullptr);
        mouse->click(box, {box->width() / 2, box->height() / 2});
        EXPECT_TRUE(varnel::test::processEventsUntil([&] { return text("/Client/Arranger/EditClip") == clip; }, 10000))
            << clip.toStdString() << " is not the clip Edit shows";
        nothingChanged("clip " + clip);
    }

    // Ctrl+Z takes back the tempo; Ctrl+Y brings it back, as saved.
    guitest::typeKeys("ctrl+z");
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return controllers::normalized(tempo) == original; }, 10000))
        << "Ctrl+Z did not take back the tempo";
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return titleSaysEdited(); }, 10000)) << title().toStdString();
    guitest::typeKeys("ctrl+y");
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return controllers::normalized(tempo) == changed; }, 10000))
        << "Ctrl+Y did not bring the tempo back";
    nothingChanged("undone and redone");

    // Nothing to save: quitting asks nothing.
    QString asked;
    EXPECT_TRUE(quitByKeys("Escape", &asked));
    EXPECT_TRUE(asked.isEmpty()) << asked.toStdString();
}

// Edit and save; Ctrl+Z; then choices by the mouse (an instrument's row, a
// clip in Play) and a create whose file does not load (a FIFO, a file
// that names no instrument): Ctrl+Y still redoes the edit, back to the
// saved song, whose title is not edited. An edit after the save undone
// back to it: the title is not edited, the choices leave it so, and Ctrl+Y
// redoes that edit too.
TEST_F(Sessions, ChoicesAfterAnUndoLeaveTheRedoAndTheSavedPoint)
{
    QStringList channels;
    openDemo(&channels);
    ASSERT_FALSE(HasFatalFailure());
    const QString fifo = home.filePath(QStringLiteral("Fifo.xml"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString empty = home.writeFile(QStringLiteral("Empty.xml"), "<channel/>");

    Property* tempo = state("/Client/Conductor/Tempo");
    const float original = controllers::normalized(tempo);
    const float saved = original > 0.5f ? 0.25f : 0.75f;
    const float later = original > 0.5f ? 0.3f : 0.7f;
    controllers::setNormalized(tempo, saved);
    saveByKeys(home.filePath(QStringLiteral("Redone.vnsp/Redone.vns")), true, home.filePath(QStringLiteral("Redone")));
    ASSERT_FALSE(HasFatalFailure());
    const auto currentChannel = [&] { return text("/Client/Mixer/CurrentStandardMixerChannelID"); };
    const QStringList channelsBefore = program->channels();
    // The choices, the refused creates among them, each by the way a user
    // makes it.
    const auto choose = [&](const char* when) {
        SCOPED_TRACE(when);
        show("Choose");
        for (const QString& channel : {channels[1], channels[0]}) {
            mouse->click(item("instrumentRow:" + channel));
            EXPECT_TRUE(varnel::test::processEventsUntil([&] { return currentChannel() == channel; }, 10000))
                << channel.toStdString();
        }
        show("Play");
        const QStringList clips = clipBoxes(item("arranger"));
        ASSERT_GE(clips.size(), 2);
        for (const QString& clip : clips.mid(0, 2)) {
            QQuickItem* box = item("clip:" + clip);
            ASSERT_NE(box, nullptr);
            mouse->click(box, {box->width() / 2, box->height() / 2});
            EXPECT_TRUE(
                varnel::test::processEventsUntil([&] { return text("/Client/Arranger/EditClip") == clip; }, 10000))
                << clip.toStdString();
        }
        for (const QString& path : {fifo, empty}) {
            varnel::test::FifoRescue rescue(fifo);
            controllers::setText(state("/Client/Instruments/CreateInstrumentWithPath"), path);
            EXPECT_FALSE(rescue.stop()) << "the create waited on the FIFO";
        }
        QCoreApplication::processEvents();
        EXPECT_EQ(program->channels(), channelsBefore);
    };
    const auto redoes = [&](float value, bool edited) {
        guitest::typeKeys("ctrl+y");
        EXPECT_TRUE(varnel::test::processEventsUntil([&] { return controllers::normalized(tempo) == value; }, 10000))
            << "Ctrl+Y did not bring the tempo back";
        EXPECT_TRUE(varnel::test::processEventsUntil([&] { return titleSaysEdited() == edited; }, 10000))
            << title().toStdString();
        EXPECT_EQ(session()->isModified(), edited);
    };

    // Undone away from the saved song, chosen, redone back to it.
    guitest::typeKeys("ctrl+z");
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return controllers::normalized(tempo) == original; }, 10000));
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return titleSaysEdited(); }, 10000)) << title().toStdString();
    choose("undone away from the saved song");
    EXPECT_TRUE(titleSaysEdited()) << title().toStdString();
    redoes(saved, false);

    // Edited after the save, undone back to it, chosen, redone.
    controllers::setNormalized(tempo, later);
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return titleSaysEdited(); }, 10000));
    guitest::typeKeys("ctrl+z");
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return controllers::normalized(tempo) == saved; }, 10000));
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return !titleSaysEdited(); }, 10000)) << title().toStdString();
    choose("undone back to the saved song");
    EXPECT_FALSE(titleSaysEdited()) << title().toStdString();
    EXPECT_FALSE(session()->isModified());
    redoes(later, true);
    varnel::test::saveScreenshot(program->view()->grabFramebuffer(), shotName("redone"));
}

// File > Import Audio (Ctrl+Shift+O) with a file that is no audio: no clip
// is made, and a message names the file and says why; Return closes it.
TEST_F(Sessions, AFileThatCannotBeImportedIsNamedInAMessageWithTheReason)
{
    guitest::startPastHome(home, program, mouse);
    ASSERT_FALSE(HasFatalFailure());
    const QString notes = home.writeFile(QStringLiteral("notes.wav"), "not a sound\n");
    const QStringList clipsBefore =
        ChildListTranslator::namesOf(state(QStringLiteral("/Client/Arranger/Clips/children"))->state());

    // The box, kept as a screenshot when it shows, then answered.
    auto told = std::make_shared<QString>();
    guitest::whenNextModalShows<QMessageBox>([told](QMessageBox* box) {
        *told = box->text();
        varnel::test::saveScreenshot(box->grab().toImage(), shotName("import-refused"));
        const QPointer<QMessageBox> open(box);
        const ::testing::AssertionResult focused = guitest::focusBox(box);
        if (focused)
            guitest::typeKeys("Return");
        else
            ADD_FAILURE() << focused.message();
        // A box left open would hold the test in its event loop for good.
        if (open && open->isVisible()) {
            ADD_FAILURE() << "the box stayed open";
            open->reject();
        }
    });
    const auto dialog = guitest::answerNextFileDialog(notes);
    guitest::typeKeys("ctrl+shift+o");
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return !told->isEmpty(); }, 20000)) << "no message came";
    EXPECT_EQ(told->toStdString(),
              (notes + " could not be imported: it is not an audio file this program reads (an unsupported format).")
                  .toStdString());
    EXPECT_TRUE(varnel::test::processEventsUntil([] { return QApplication::activeModalWidget() == nullptr; }, 10000))
        << "the message closed";
    EXPECT_EQ(ChildListTranslator::namesOf(state(QStringLiteral("/Client/Arranger/Clips/children"))->state()),
              clipsBefore);
    EXPECT_EQ(controllers::integer(state(QStringLiteral("/Client/SessionFileManager/Busy"))), 0);
    EXPECT_TRUE(dialog->opened && dialog->closed) << "the file dialog answered and closed";
}

// A song from elsewhere that names a FIFO where the piano's content is, or
// where its instrument file is: opened by keys (File > Open), it opens
// without the item, and the window says in one message what it did not
// read and why, in the words of the log; Return closes it.
TEST_F(Sessions, ASongNamingAFifoOpensAndOneMessageSaysWhatWasNotReadAndWhy)
{
    guitest::startPastHome(home, program, mouse);
    ASSERT_FALSE(HasFatalFailure());
    const QString piano = text("/Client/Mixer/" + program->channels().first().toUtf8() + "/Instrument1");
    ASSERT_FALSE(piano.isEmpty());
    const QString pianoName = text("/Client/Instruments/" + piano.toUtf8() + "/DisplayName");
    ASSERT_TRUE(session()->saveSession(home.filePath(QStringLiteral("Outside.vns"))));
    QFile savedFile(session()->sessionFileName());
    ASSERT_TRUE(savedFile.open(QIODevice::ReadOnly));
    const QByteArray saved = savedFile.readAll();
    const QString fifo = home.filePath(QStringLiteral("fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);

    const struct
    {
        const char* state;
        QString said;
    } rows[] = {
        {"ContentPath", QStringLiteral("no content at \"%1\" (it is a FIFO)").arg(fifo)},
        {"InstrumentXml", QStringLiteral("the instrument file %1 is not read: it is a FIFO").arg(fifo)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.state);
        const QByteArray song = apptest::withState(saved, piano, row.state, fifo);
        ASSERT_FALSE(song.isEmpty());
        const QString file = home.writeFile(QStringLiteral("%1.vns").arg(QLatin1String(row.state)), song);
        // A reader held in the open is let go after ten seconds: the test
        // fails instead of hanging.
        varnel::test::FifoRescue rescue(fifo);
        // The window has the keyboard again, as after a click on it.
        guitest::showAndFocus(program->gui);
        ASSERT_FALSE(HasFatalFailure());
        const auto told = guitest::answerNextMessageBox("Return");
        openByKeys(file, file);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_FALSE(rescue.stop()) << "the open waited on the FIFO";
        EXPECT_TRUE(varnel::test::processEventsUntil([&] { return told->closed; })) << "no message came";
        EXPECT_TRUE(told->shown.startsWith(QStringLiteral("The session opened without some items it names, or with "
                                                          "some of their values set right:")))
            << told->shown.toStdString();
        EXPECT_TRUE(told->shown.contains(row.said)) << told->shown.toStdString();
        EXPECT_TRUE(told->shown.contains(pianoName)) << told->shown.toStdString();
        EXPECT_EQ(told->shown.count(fifo), 1) << told->shown.toStdString();
        EXPECT_TRUE(varnel::test::processEventsUntil([] { return QApplication::activeModalWidget() == nullptr; }))
            << "the message stayed open";
    }
}

} // namespace sessionxvfbtest
