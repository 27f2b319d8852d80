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
#include "XServerInput.h"

#include "TestSupport/EventWait.h"
#include "TestSupport/SignalProcess.h"
#include "TestSupport/WorkFile.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <csignal>
#include <functional>

namespace saveaskilledxvfbtest {

using varnel::test::entriesBelow;

/// The built program, started in `environment` with `song` on its command
/// line, its output kept.
class Started
{
public:
    Started(const QProcessEnvironment& environment, const QString& song)
    {
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral(VARNEL_PROGRAM), {song});
    }
    ~Started()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

    QProcess& process() { return m_process; }
    QString pid() const { return QString::number(m_process.processId()); }
    /// Whether the output so far holds `text`.
    bool said(const QByteArray& text)
    {
        m_output += m_process.readAll();
        return m_output.contains(text);
    }
    /// Waits until the output holds every one of `texts`.
    bool waitToSay(const QList<QByteArray>& texts, int timeoutMs = 4 * guitest::kSeenWithinMs)
    {
        return varnel::test::processEventsUntil(
            [&] { return std::all_of(texts.begin(), texts.end(), [&](const QByteArray& text) { return said(text); }); },
            timeoutMs);
    }
    /// Whether a window of the program named after `pattern` shows.
    bool shows(const QString& pattern)
    {
        QProcess search;
        search.start(QStringLiteral("xdotool"),
                     {"search", "--all", "--onlyvisible", "--pid", pid(), "--name", pattern});
        return search.waitForFinished(guitest::kSeenWithinMs) && search.exitCode() == 0;
    }
    /// Keys pressed in the program's main window.
    void press(const QString& keys)
    {
        guitest::xdotool({"search", "--sync", "--all", "--onlyvisible", "--pid", pid(), "--name", ".",
                          "windowfocus", "key", "--clearmodifiers", keys});
    }
    /// `keys` pressed in the main window until the dialog `title` shows:
    /// the window takes no such keys until the song it opens stands open
    /// (the menu's entries are off meanwhile), and a user whose keys did
    /// nothing presses them again. Once a dialog is there it takes every
    /// key, so a press more does nothing.
    void pressFor(const QString& keys, const QString& title)
    {
        for (int tries = 0; tries < 10 && !shows(title); ++tries) {
            press(keys);
            ASSERT_FALSE(::testing::Test::HasFatalFailure());
            varnel::test::happensWithin([&] { return shows(title); }, 3000);
        }
        ASSERT_TRUE(varnel::test::processEventsUntil([&] { return shows(title); }))
            << "no dialog " << title.toStdString();
    }
    /// The file dialog `title`, showing, answered with `path` typed and
    /// Return, the keyboard given to it first (the window behind it takes no
    /// key while it shows), and again while it stays (keys that came before
    /// the dialog had the keyboard are lost, and a Return may only close
    /// the field's completion list), until `done`.
    void answerDialog(const QString& title, const QString& path, const std::function<bool()>& done)
    {
        for (int tries = 0; tries < 5 && !done() && shows(title); ++tries) {
            // Not asserted: the dialog may close between the look and the
            // keys, which then stop.
            const auto run = [](const QStringList& arguments) {
                QProcess tool;
                tool.start(QStringLiteral("xdotool"), arguments);
                return varnel::test::processEventsUntil([&] { return tool.state() == QProcess::NotRunning; },
                                                        guitest::kSeenWithinMs) &&
                       tool.exitCode() == 0;
            };
            if (run({"search", "--all", "--onlyvisible", "--pid", pid(), "--name", title, "windowfocus"}) &&
                run({"key", "--clearmodifiers", "ctrl+a"}) && run({"type", "--delay", "2", path}))
                run({"key", "Return"});
            varnel::test::processEventsUntil([&] { return done() || !shows(title); }, 3000);
        }
    }

    const QByteArray& output()
    {
        said(QByteArray());
        return m_output;
    }

private:
    QProcess m_process;
    QByteArray m_output;
};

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
        Started program(environment, song);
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
    EXPECT_EQ(entriesBelow(journal).toStdString(), "<tag>.pending, <tag>.pending-folder");

    // The next start.
    Started program(user.environment(QStringLiteral("xcb")), song);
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
    program.press(QStringLiteral("ctrl+q"));
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return program.process().state() == QProcess::NotRunning; },
                                                 2 * guitest::kSeenWithinMs))
        << program.output().toStdString();
    EXPECT_EQ(program.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.process().exitCode(), 0) << program.output().toStdString();
    EXPECT_EQ(entriesBelow(music, theSong).toStdString(),
              "New.vnsp, New.vnsp/Audio Files, New.vnsp/Exported Clips, New.vnsp/New.vns");
}

} // namespace saveaskilledxvfbtest
