// A Save As cut short, in the program started as its own process on a real
// X server, as a user meets it: a song with a large sox-made take (imported
// by keys) saved as a new package by keys, and the program killed (SIGKILL:
// a crash, the OOM killer, the end of a logout) while the progress dialog
// shows the take being copied there. Nothing under the package's name looks
// saved: the kill leaves only a hidden work folder, which the next start
// removes, and a Save As under the same name then lands under that name.
// The copy is held at its reads while the test looks (a preloaded library),
// so that the kill comes during the copy however fast the machine.

#include "../app/UserEnvironment.h"
#include "ProgramByKeys.h"

#include "TestSupport/EventWait.h"
#include "TestSupport/SignalProcess.h"
#include "TestSupport/WorkFile.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <algorithm>
#include <csignal>
#include <functional>

namespace saveaskilledxvfbtest {

using varnel::test::entriesBelow;

// The program started with a song (a copy of Harbour in a folder of its
// own in the music folder); a sox-made take of five minutes imported by
// keys (Ctrl+Shift+O, its path typed into the dialog), the window's title
// then saying the song is edited; File > Save As by keys (Ctrl+Shift+S),
// "New" typed into the dialog, which starts in the music folder. Once the
// progress dialog says the take is being copied and the copy is under way,
// the program is killed. Nothing named New.vnsp stands; the hidden work
// folder and its notes are all there is. Started again, the program has
// removed them; a Save As into "New" by keys then makes New.vnsp, and
// Ctrl+Q ends the program asking nothing.
TEST(SaveAsKilled, DuringTheCopyLeavesNoPackageAndTheNextStartSavesUnderTheSameName)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer intercepts read ahead of the preloaded hold";
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    GTEST_SKIP() << "a sanitizer intercepts read ahead of the preloaded hold";
#endif
#endif
    ASSERT_TRUE(guitest::onAnXServer());
    const apptest::UserEnvironment user;
    QFile harbour(QStringLiteral(VARNEL_SOURCE_CONTENT "/DemoSongs/Harbour/Harbour.vns"));
    ASSERT_TRUE(harbour.open(QIODevice::ReadOnly));
    // The song in a folder of its own in the music folder, where Save As
    // then starts.
    const QString music = user.dir().filePath(QStringLiteral("home/Music"));
    const QString song = user.dir().writeFile(QStringLiteral("home/Music/Song/Song.vns"), harbour.readAll());
    ASSERT_FALSE(song.isEmpty());
    const QStringList theSong{QStringLiteral("Song")};
    const QString journal = user.userDataFolder() + QStringLiteral("/Unfinished writes");
    const QString take = user.dir().filePath(QStringLiteral("tmp/take.wav"));
    {
        QProcess sox;
        sox.start(QStringLiteral("sox"), {"-n", "-r", "44100", "-c", "2", "-b", "16", take, "synth", "300", "sine",
                                          "440", "sine", "660", "gain", "-6"});
        ASSERT_TRUE(sox.waitForFinished(60000) && sox.exitCode() == 0) << sox.readAllStandardError().toStdString();
    }
    const QString package = music + QStringLiteral("/New.vnsp");
    // As a user names it, in the folder the dialog starts in.
    const QString typed = QStringLiteral("New");

    {
        QProcessEnvironment environment = user.environment(QStringLiteral("xcb"));
        environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(VARNEL_HELD_COPIES));
        environment.insert(QStringLiteral("VARNEL_TEST_HELD_THREAD"), QStringLiteral("FileOperation"));
        environment.insert(QStringLiteral("VARNEL_TEST_HELD_GATE"), user.dir().filePath(QStringLiteral("tmp/gate")));
        guitest::ProgramByKeys program(environment, song);
        ASSERT_TRUE(program.process().waitForStarted(guitest::kSeenWithinMs));
        ASSERT_TRUE(program.waitToSay({"Session opened: " + song.toUtf8()})) << program.output().toStdString();

        program.pressFor(QStringLiteral("ctrl+shift+o"), QStringLiteral("^Open$"));
        ASSERT_FALSE(HasFatalFailure());
        const QByteArray importing = "Import: copying " + take.toUtf8();
        program.answerDialog(QStringLiteral("^Open$"), take, [&] { return program.said(importing); });
        ASSERT_FALSE(HasFatalFailure());
        // The import is over once its clip has made the song edited.
        ASSERT_TRUE(varnel::test::processEventsUntil([&] { return program.shows(QStringLiteral(" - Edited$")); },
                                                     4 * guitest::kSeenWithinMs))
            << program.output().toStdString();

        program.pressFor(QStringLiteral("ctrl+shift+s"), QStringLiteral("^Save Session As"));
        ASSERT_FALSE(HasFatalFailure());
        const QByteArray copying = "Session: Saving New.vns: copying its audio files";
        program.answerDialog(QStringLiteral("^Save Session As"), typed, [&] { return program.said(copying); });
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(program.waitToSay({copying, "[test] a read of the copy is held"}))
            << program.output().toStdString();
        ASSERT_TRUE(varnel::test::signalProcess(program.process().processId(), SIGKILL));
        ASSERT_TRUE(varnel::test::processEventsUntil(
            [&] { return program.process().state() == QProcess::NotRunning; }, guitest::kSeenWithinMs));
        EXPECT_EQ(program.process().exitStatus(), QProcess::CrashExit);
    }
    // Nothing under the package's name; its work folder, hidden, holds the
    // song and the take's copy begun.
    EXPECT_FALSE(QFileInfo::exists(package));
    EXPECT_EQ(entriesBelow(music, theSong).toStdString(),
              ".New.vnsp.<tag>.part, .New.vnsp.<tag>.part/Audio Files, "
              ".New.vnsp.<tag>.part/Audio Files/.Import_take.wav.<tag>.part, .New.vnsp.<tag>.part/Exported Clips, "
              ".New.vnsp.<tag>.part/New.vns");
    // Beside them the note of the take's import, never saved.
    QStringList notes = entriesBelow(journal).split(QStringLiteral(", "));
    notes.replaceInStrings(QRegularExpression(QStringLiteral("^[0-9a-f]{32}\\.import$")), QStringLiteral("<id>.import"));
    notes.sort();
    EXPECT_EQ(notes.join(QStringLiteral(", ")).toStdString(), "<id>.import, <tag>.pending, <tag>.pending-folder");

    // The next start.
    guitest::ProgramByKeys program(user.environment(QStringLiteral("xcb")), song);
    ASSERT_TRUE(program.process().waitForStarted(guitest::kSeenWithinMs));
    ASSERT_TRUE(program.waitToSay({"Session opened: " + song.toUtf8()})) << program.output().toStdString();
    EXPECT_EQ(entriesBelow(music, theSong).toStdString(), "");
    EXPECT_EQ(entriesBelow(journal).toStdString(), "");
    program.pressFor(QStringLiteral("ctrl+shift+s"), QStringLiteral("^Save Session As"));
    ASSERT_FALSE(HasFatalFailure());
    program.answerDialog(QStringLiteral("^Save Session As"), typed,
                         [&] { return program.shows(QStringLiteral(" - New\\.vns$")); });
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return program.shows(QStringLiteral(" - New\\.vns$")); }))
        << "the window never named the song saved:\n"
        << program.output().toStdString();
    ASSERT_TRUE(program.press(QStringLiteral("ctrl+q"))) << "no window to press Ctrl+Q in";
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return program.process().state() == QProcess::NotRunning; },
                                                 2 * guitest::kSeenWithinMs))
        << program.output().toStdString();
    EXPECT_EQ(program.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.process().exitCode(), 0) << program.output().toStdString();
    EXPECT_EQ(entriesBelow(music, theSong).toStdString(),
              "New.vnsp, New.vnsp/Audio Files, New.vnsp/Exported Clips, New.vnsp/New.vns");
}

} // namespace saveaskilledxvfbtest
