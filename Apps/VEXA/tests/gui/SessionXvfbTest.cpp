// Sessions as a user meets them in the whole program on a real X server:
// what a save would keep marks the session modified (the title says so and
// quitting asks), while opening, playing, stopping, scrolling and picking
// clips do not; a session saved by keys under a name typed without its
// ending opens again by its package folder through File > Open, and a quit
// after a fader move asks to save it, after which it opens with the fader
// where it was left. A file that cannot be imported is named in a message
// with the reason. Every probed frame is kept as a screenshot.

#include "StartPastHome.h"

#include "Session/SessionController.h"
#include "StateMap/StateTranslator/ChildListTranslator.h"

#include "TestSupport/TestShotName.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>

namespace sessionxvfbtest {

using guitest::Pixel;
using guitest::ProgramRig;
using guitest::SceneMouse;

QString shotName(const char* step)
{
    return varnel::test::testShotName("Session", step);
}

/// Answers the next modal box (a question, not a file dialog) with `keys`,
/// typed as a user would, and keeps its text in `asked`. Call it right
/// before what may open the box. The watch ends once `over` holds without a
/// box, or after 20 s.
void answerNextQuestion(const char* keys, std::shared_ptr<QString> asked, std::function<bool()> over)
{
    auto* poll = new QTimer;
    auto waited = std::make_shared<int>(0);
    const QByteArray typed(keys);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, typed, asked, waited, over] {
        *waited += 20;
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        const bool opened = box != nullptr && box->isVisible();
        if (!opened && !over() && *waited < 20000)
            return;
        poll->stop();
        poll->deleteLater();
        if (!opened)
            return;
        *asked = box->text();
        guitest::xdotool({"windowfocus", "--sync", QString::number(box->winId())});
        guitest::typeKeys(typed.constData());
    });
    poll->start(20);
}

/// Closes a file dialog still open after `ms` (one the typed answer did not
/// end), so that the test fails instead of waiting for ever.
void closeFileDialogLeftOpen(int ms)
{
    QTimer::singleShot(ms, [] {
        if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
            ADD_FAILURE() << "the file dialog stayed open in " << dialog->directory().path().toStdString();
            dialog->reject();
        }
    });
}

class Sessions : public guitest::ProgramOnAnXServer
{
protected:
    SessionController* session() const { return program->client->sessionController(); }
    QString title() const { return program->gui->windowTitle(); }
    bool titleSaysEdited() const { return title().endsWith(QStringLiteral(" - Edited")); }
    Property* state(const QString& path) { return program->state(path); }
    /// File > Open by keys, `path` typed into the dialog; waits for the
    /// session `file` to stand open.
    void openByKeys(const QString& path, const QString& file)
    {
        guitest::answerNextFileDialog(path);
        closeFileDialogLeftOpen(20000);
        guitest::typeKeys("ctrl+o");
        ASSERT_TRUE(varnel::test::processEventsUntil(
            [&] { return session()->sessionFileName() == file && !session()->isLoadingSession(); }, 30000))
            << session()->sessionFileName().toStdString();
    }
    /// Quits by keys; a question that comes is answered with `keys`. Answers
    /// whether the window closed, with the question in `asked`.
    bool quitByKeys(const char* keys, QString* asked)
    {
        auto question = std::make_shared<QString>();
        VEXAGUI* window = program->gui;
        answerNextQuestion(keys, question, [window] { return !window->isVisible(); });
        guitest::typeKeys("ctrl+q");
        const bool closed = varnel::test::processEventsUntil([&] { return !window->isVisible(); }, 20000);
        *asked = *question;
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
             guitest::xdotool({"mousemove", QString::number(at.x()), QString::number(at.y())});
             guitest::xdotool({"click", "5"});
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
    guitest::answerNextFileDialog(home.filePath(QStringLiteral("Table")));
    guitest::typeKeys("ctrl+shift+s");
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return session()->sessionFileName() == home.filePath(QStringLiteral("Table.vnsp/Table.vns")); }, 10000))
        << session()->sessionFileName().toStdString();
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
        guitest::typeKeys("ctrl+s");
        EXPECT_TRUE(varnel::test::processEventsUntil([&] { return !session()->isModified(); }, 10000));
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
    guitest::answerNextFileDialog(home.filePath(QStringLiteral("Journey")));
    guitest::typeKeys("ctrl+shift+s");
    const QString file = home.filePath(QStringLiteral("Journey.vnsp/Journey.vns"));
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return session()->sessionFileName() == file; }, 10000))
        << session()->sessionFileName().toStdString();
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
    QPointer<QTimer> poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, poll, [poll, told] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        poll->stop();
        poll->deleteLater();
        *told = box->text();
        varnel::test::saveScreenshot(box->grab().toImage(), shotName("import-refused"));
        guitest::xdotool({"windowfocus", "--sync", QString::number(box->winId())});
        guitest::typeKeys("Return");
    });
    poll->start(20);
    guitest::answerNextFileDialog(notes);
    closeFileDialogLeftOpen(20000);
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
    delete poll.data();
}

} // namespace sessionxvfbtest
