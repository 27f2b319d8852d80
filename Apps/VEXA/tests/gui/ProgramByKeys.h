#pragma once
// The built program started as its own process on the X server, with a song
// named on its command line as a file manager starts it, driven by keys as a
// user drives it: its output gathered, its windows found by their titles,
// keys pressed in its main window until the dialog they open shows, and a
// file dialog answered with a name that is read back from the dialog's field
// before Return. Killed when the test ends while it runs.
//
// The test's own thread; the test program runs on the same X server (its
// clipboard reads the dialog's field).

#include "XServerInput.h"

#include "TestSupport/EventWait.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <functional>

namespace guitest {

class ProgramByKeys
{
public:
    ProgramByKeys(const QProcessEnvironment& environment, const QString& song) : m_song(song)
    {
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral(VARNEL_PROGRAM), {song});
    }
    ~ProgramByKeys()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    ProgramByKeys(const ProgramByKeys&) = delete;
    ProgramByKeys& operator=(const ProgramByKeys&) = delete;

    QProcess& process() { return m_process; }
    QString pid() const { return QString::number(m_process.processId()); }

    /// Whether the program has started and said its song stands open.
    ::testing::AssertionResult opened()
    {
        if (!m_process.waitForStarted(kSeenWithinMs))
            return ::testing::AssertionFailure() << "the program did not start";
        if (!waitToSay({"Session opened: " + m_song.toUtf8()}))
            return ::testing::AssertionFailure() << "the song never opened:\n" << m_output.toStdString();
        return ::testing::AssertionSuccess();
    }
    /// Whether the output so far holds `text`.
    bool said(const QByteArray& text)
    {
        m_output += m_process.readAll();
        return m_output.contains(text);
    }
    /// Waits until the output holds every one of `texts`.
    bool waitToSay(const QList<QByteArray>& texts, int timeoutMs = 4 * kSeenWithinMs)
    {
        return varnel::test::processEventsUntil(
            [&] { return std::all_of(texts.begin(), texts.end(), [&](const QByteArray& text) { return said(text); }); },
            timeoutMs);
    }
    const QByteArray& output()
    {
        said(QByteArray());
        return m_output;
    }
    /// Whether the program ended (within the test's deadline).
    bool ended()
    {
        return varnel::test::processEventsUntil([&] { return m_process.state() == QProcess::NotRunning; },
                                                2 * kSeenWithinMs);
    }

    /// Whether a window of the program titled after `pattern` shows.
    bool shows(const QString& pattern)
    {
        return run({"search", "--all", "--onlyvisible", "--pid", pid(), "--name", pattern});
    }
    /// Keys pressed in the program's main window; whether xdotool found a
    /// window of the program to press them in. The keys go to whatever has
    /// the focus, not to the window found: xdotool gives keys for a window
    /// through the X server's input only while it has the focus, and
    /// otherwise sends them to it, which fails once it is gone. A key that
    /// closes the window (Ctrl+Q) would then never be let go, and the next
    /// program would take it, held, as pressed again and again.
    bool press(const QString& keys)
    {
        return run({"search", "--all", "--onlyvisible", "--pid", pid(), "--name", ".", "windowfocus"}) &&
               run({"key", "--clearmodifiers", keys});
    }
    /// `keys` pressed in the main window until the dialog `title` shows:
    /// the window takes no such keys until the song it opens stands open
    /// (the menu's entries are off meanwhile, and what is pressed then is
    /// refused, not kept), and a user whose keys did nothing presses them
    /// again. Once a dialog is there it takes every key, so a press more
    /// does nothing.
    void pressFor(const QString& keys, const QString& title)
    {
        QStringList tried;
        for (int tries = 0; tries < 10 && !shows(title); ++tries) {
            ASSERT_EQ(m_process.state(), QProcess::Running)
                << "the program ended (exit " << m_process.exitCode() << "):\n" << output().toStdString();
            tried << (press(keys) ? QStringLiteral("pressed") : QStringLiteral("no window"));
            varnel::test::happensWithin([&] { return shows(title); }, 3000);
        }
        ASSERT_TRUE(varnel::test::processEventsUntil([&] { return shows(title); }))
            << "no dialog " << title.toStdString() << " (" << tried.join(QStringLiteral(", ")).toStdString()
            << "):\n" << output().toStdString();
    }
    /// The file dialog `title`, showing, answered with `name` typed into its
    /// field, the field read back (selected and copied: the X server's
    /// clipboard, read here) and typed again when it does not hold the name
    /// (keys that came before the dialog had the keyboard are lost), then
    /// Return, again while the dialog stays (a Return may only close the
    /// field's completion list), until `done`.
    void answerDialog(const QString& title, const QString& name, const std::function<bool()>& done)
    {
        QClipboard* clipboard = QGuiApplication::clipboard();
        QString field;
        bool typed = false;
        // What each try did, for a failure's message.
        QStringList tried;
        for (int tries = 0; tries < 5 && !done() && shows(title); ++tries) {
            // Not asserted: the dialog may close between the look and the
            // keys, which then stop.
            if (!run({"search", "--all", "--onlyvisible", "--pid", pid(), "--name", title, "windowfocus", "--sync"})) {
                tried << QStringLiteral("not focused");
                continue;
            }
            if (!typed && !(run({"key", "--clearmodifiers", "ctrl+a"}) && run({"type", "--delay", "2", name}))) {
                tried << QStringLiteral("not typed");
                continue;
            }
            clipboard->clear();
            run({"key", "--clearmodifiers", "ctrl+a", "ctrl+c"});
            varnel::test::processEventsUntil([&] { return !(field = clipboard->text()).isEmpty(); }, 3000);
            tried << QStringLiteral("read \"%1\"").arg(field);
            typed = field == name;
            if (!typed)
                continue;
            run({"key", "Return"});
            varnel::test::processEventsUntil([&] { return done() || !shows(title); }, 3000);
        }
        ASSERT_TRUE(varnel::test::processEventsUntil(done, kSeenWithinMs))
            << "the dialog " << title.toStdString() << ": " << tried.join(QStringLiteral(", ")).toStdString()
            << ":\n" << output().toStdString();
    }

private:
    /// Runs xdotool with `arguments`; whether it ended well.
    static bool run(const QStringList& arguments)
    {
        QProcess tool;
        tool.start(QStringLiteral("xdotool"), arguments);
        return varnel::test::processEventsUntil([&] { return tool.state() == QProcess::NotRunning; },
                                                kSeenWithinMs) &&
               tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
    }

    const QString m_song;
    QProcess m_process;
    QByteArray m_output;
};

} // namespace guitest
