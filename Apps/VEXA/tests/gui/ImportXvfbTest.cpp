// File > Import Audio... as a user meets it on a real X server, with a
// sox-made WAV: the progress dialog shows over the window while the file is
// copied, its bar moves on, and the window paints meanwhile (its clock
// ticks); the copy ends in a clip. In the program started as its own
// process, the file read as from a slow disk: a second start meanwhile is
// answered with the refusal's words, and a quit signal or Ctrl+Q during the
// import ends the program, exit code 0, leaving the song's folder as it
// was; an import whole but never saved leaves nothing either, its copy gone
// with a quit signal, or at the next start after a kill. The copy is held
// at its steps while the test looks (in the test's process), so that the
// test looks while the file is copied however fast the machine. The probed
// frames are kept as screenshots.

#include "ProgramByKeys.h"
#include "StartPastHome.h"

#include "../app/UserEnvironment.h"

#include "SessionFileManager/ImportCopy.h"
#include "SessionFileManager/SessionFileManager.h"
#include "StateMap/StateTranslator/ChildListTranslator.h"

#include "TestSupport/Gate.h"
#include "TestSupport/SignalProcess.h"
#include "TestSupport/TestShotName.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QTimer>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <set>

#include <sys/types.h>

namespace importxvfbtest {

using varnel::test::PixelProbe;

/// The theme's accent, the bar's fill (Controls/Theme.qml).
const QColor kAccent("#3fc98f");

/// Frames of a stereo file whose float copy takes two blocks and a half
/// (a block is 2^18 samples).
constexpr int kTwoBlocksAndAHalf = 5 * (1 << 16);

QString shotName(const char* step)
{
    return varnel::test::testShotName("Import", step);
}

bool sox(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral("sox"), arguments);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

/// A 16-bit stereo WAV of `frames` frames at 44.1 kHz made by sox.
bool soxWav(const QString& path, int frames)
{
    return sox({"-n", "-r", "44100", "-c", "2", "-b", "16", path, "synth", QString::number(frames) + "s", "sine",
                "440", "sine", "660", "gain", "-6"});
}

/// Holds the import's worker the first time it passes each of its points,
/// until the test lets it go; the one hook of the points' enum while it
/// lives. Both waits end at the hand-over deadline (Gate.h).
class CopyHolds
{
public:
    using Point = ImportCopy::PausePoint;
    CopyHolds()
    {
        s_self = this;
        ImportCopy::Pause::set(&CopyHolds::hook);
    }
    /// Lets a held worker go and waits until it has left the hook, however
    /// the test ended: the worker outlives the holds.
    ~CopyHolds()
    {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_closing = true;
            m_released = true;
            m_changed.notify_all();
            EXPECT_TRUE(varnel::test::waitAtHandOver(m_changed, lock, [this] { return !m_held; }))
                << "the import's copy never left its hold";
        }
        ImportCopy::Pause::set(nullptr);
        s_self = nullptr;
    }
    CopyHolds(const CopyHolds&) = delete;
    CopyHolds& operator=(const CopyHolds&) = delete;

    /// The point the worker is held at now (not waiting).
    std::optional<Point> held()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_held;
    }
    /// Lets the worker go on when it is held at `point` now: the hold the
    /// test looked at, never one it reached meanwhile (each point is held
    /// once).
    void release(Point point)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_held == point)
            m_released = true;
        m_changed.notify_all();
    }

private:
    static void hook(Point point, const void*)
    {
        CopyHolds* self = s_self;
        if (!self)
            return;
        std::unique_lock<std::mutex> lock(self->m_mutex);
        if (self->m_closing || !self->m_passed.insert(point).second)
            return;
        self->m_held = point;
        self->m_released = false;
        EXPECT_TRUE(varnel::test::waitAtHandOver(self->m_changed, lock, [self] { return self->m_released; }))
            << "the import's copy was held and never let go";
        self->m_held.reset();
        self->m_changed.notify_all();
    }

    static inline CopyHolds* s_self = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_closing = false;
    std::set<Point> m_passed;
    std::optional<Point> m_held;
    bool m_released = false;
};

class Imports : public guitest::ProgramOnAnXServer
{
protected:
    QStringList clips() { return ChildListTranslator::namesOf(program->state("/Client/Arranger/Clips/children")->state()); }
    /// The scene rectangle of the item named `name`; empty when it is not
    /// there.
    QRectF sceneRect(const char* name)
    {
        QQuickItem* found = program->item(QString::fromLatin1(name), 0);
        return found ? found->mapRectToScene(QRectF(0, 0, found->width(), found->height())) : QRectF();
    }
    QString textOf(const char* name)
    {
        QQuickItem* found = program->item(QString::fromLatin1(name), 0);
        return found ? found->property("text").toString() : QString();
    }
};

// The import of a sox-made WAV by keys (Ctrl+Shift+O, its name typed into
// the dialog). Held after its first block, the dialog shows over the window
// with the bar at that block's share, and the window goes on painting: its
// clock ticks to the next second while the copy waits. Held once every
// block is written, the bar is full: between the two, a place past the
// first share turned to the accent. Let go, the copy ends in one new clip
// and the dialog goes; the keys reach the window again (Ctrl+Z takes the
// import back).
TEST_F(Imports, AnImportShowsItsProgressMovingWhileTheWindowPaints)
{
    guitest::startPastHome(home, program, mouse);
    ASSERT_FALSE(HasFatalFailure());
    const QString take = home.filePath(QStringLiteral("take.wav"));
    ASSERT_TRUE(soxWav(take, kTwoBlocksAndAHalf));
    const QStringList clipsBefore = clips();

    struct
    {
        QImage first;
        QImage ticked;
        QImage whole;
        QString firstPercent;
        QString wholePercent;
        QString title;
        QString firstClock;
        QString tickedClock;
        QRectF bar;
        QRectF clock;
        bool panel = false;
        bool busyKeys = false;
        QString lastPercent;
    } seen;
    CopyHolds holds;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
        const std::optional<CopyHolds::Point> at = holds.held();
        if (!at)
            return;
        const QString percent = textOf("sessionProgressPercent");
        seen.lastPercent = percent;
        if (*at == CopyHolds::Point::BlockWritten) {
            if (seen.first.isNull()) {
                // Once the loop has shown the first block's share.
                if (percent == QLatin1String("0 %"))
                    return;
                QQuickItem* panel = program->item(QStringLiteral("sessionProgressPanel"), 0);
                seen.panel = panel && panel->isVisible();
                seen.title = panel ? panel->property("title").toString() : QString();
                seen.firstPercent = percent;
                seen.firstClock = textOf("sessionProgressTime");
                seen.bar = sceneRect("sessionProgressBar");
                seen.clock = sceneRect("sessionProgressTime");
                seen.first = program->view()->grabFramebuffer();
                seen.busyKeys = controllers::integer(program->state("/Client/SessionFileManager/Busy")) != 0;
                return;
            }
            // The window paints while the copy waits: its clock ticks on.
            const QString clock = textOf("sessionProgressTime");
            if (!seen.ticked.isNull() || clock == seen.firstClock)
                return;
            seen.tickedClock = clock;
            seen.ticked = program->view()->grabFramebuffer();
            holds.release(*at);
            return;
        }
        if (!seen.whole.isNull() || percent != QLatin1String("100 %"))
            return;
        seen.wholePercent = percent;
        seen.whole = program->view()->grabFramebuffer();
        holds.release(*at);
    });
    look.start(10);
    const auto answer = guitest::answerNextFileDialog(take);
    guitest::typeKeys("ctrl+shift+o");
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return clips().size() > clipsBefore.size(); }))
        << "no clip came of the import";
    look.stop();
    EXPECT_TRUE(answer->opened && answer->closed) << "the file dialog answered and closed";

    ASSERT_FALSE(seen.first.isNull()) << "the bar never showed the first block's share: "
                                      << seen.lastPercent.toStdString();
    varnel::test::saveScreenshot(seen.first, shotName("first-block"));
    EXPECT_TRUE(seen.panel) << "no progress dialog while the file was copied";
    EXPECT_EQ(seen.title.toStdString(), "Importing audio");
    EXPECT_TRUE(seen.busyKeys);
    ASSERT_FALSE(seen.ticked.isNull()) << "the clock never ticked while the copy waited";
    varnel::test::saveScreenshot(seen.ticked, shotName("clock-ticked"));
    EXPECT_NE(seen.tickedClock, seen.firstClock);
    const QRect clock = seen.clock.toAlignedRect();
    ASSERT_FALSE(clock.isEmpty());
    EXPECT_NE(seen.first.copy(clock), seen.ticked.copy(clock)) << "the clock's text changed but not its pixels";
    ASSERT_FALSE(seen.whole.isNull()) << "the bar never showed the whole copy";
    varnel::test::saveScreenshot(seen.whole, shotName("whole"));
    // Within the bar: half the first block's share filled in both frames,
    // a place halfway from that share to the end only once the copy is
    // whole.
    const int firstShare = seen.firstPercent.section(QLatin1Char(' '), 0, 0).toInt();
    EXPECT_GT(firstShare, 0) << seen.firstPercent.toStdString();
    EXPECT_LT(firstShare, 90) << seen.firstPercent.toStdString();
    ASSERT_FALSE(seen.bar.isEmpty());
    const QPointF early(seen.bar.left() + firstShare / 200.0 * seen.bar.width(), seen.bar.center().y());
    const QPointF later(seen.bar.left() + (firstShare + 100) / 200.0 * seen.bar.width(), seen.bar.center().y());
    const PixelProbe first(seen.first);
    const PixelProbe whole(seen.whole);
    EXPECT_TRUE(first.near(early, kAccent)) << first.describe(early).toStdString();
    EXPECT_FALSE(first.near(later, kAccent)) << first.describe(later).toStdString();
    EXPECT_TRUE(whole.near(later, kAccent)) << whole.describe(later).toStdString();

    // One clip of the copy, and the dialog gone.
    EXPECT_EQ(clips().size(), clipsBefore.size() + 1);
    EXPECT_TRUE(varnel::test::processEventsUntil([&] {
        QQuickItem* dialog = program->item(QStringLiteral("sessionProgress"), 0);
        return dialog && !dialog->isVisible();
    })) << "the progress dialog stayed";
    EXPECT_EQ(controllers::integer(program->state("/Client/SessionFileManager/Busy")), 0);

    // The keys reach the window again: Ctrl+Z takes the import back.
    guitest::typeKeys("ctrl+z");
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return clips() == clipsBefore; }))
        << "Ctrl+Z after the import left " << clips().size() << " clips, of " << clipsBefore.size() << " before";
}

// -- The program as its own process -------------------------------------------------------

/// Every file under `folder`, hidden ones (a work file) too, by their paths
/// in it.
QStringList filesUnder(const QString& folder)
{
    QStringList found;
    QDirIterator files(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (files.hasNext())
        found << QDir(folder).relativeFilePath(files.next());
    found.sort();
    return found;
}

/// File > Import Audio... by its keys in `program`, `path` answered in the
/// file dialog; returns once the program has begun the copy.
void importByKeys(guitest::ProgramByKeys& program, const QString& path)
{
    program.pressFor(QStringLiteral("ctrl+shift+o"), QStringLiteral("^Open$"));
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const QByteArray copying = "Import: copying " + path.toUtf8();
    program.answerDialog(QStringLiteral("^Open$"), path, [&] { return program.said(copying); });
}

/// How the program is ended: by a signal, or (0) by Ctrl+Q.
struct EndCase
{
    const char* name;
    int signal;
};

void PrintTo(const EndCase& c, std::ostream* out)
{
    *out << c.name;
}

/// A user of the program on the X server, with a saved song (a copy of
/// Harbour as "tmp/Song/Song.vns" in a folder of its own) and the name of
/// the take the test makes to import into it.
class SongOfAUser : public ::testing::TestWithParam<EndCase>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(guitest::onAnXServer());
        QFile harbour(QStringLiteral(VARNEL_SOURCE_CONTENT "/DemoSongs/Harbour/Harbour.vns"));
        ASSERT_TRUE(harbour.open(QIODevice::ReadOnly));
        song = user.dir().writeFile(QStringLiteral("tmp/Song/Song.vns"), harbour.readAll());
        ASSERT_FALSE(song.isEmpty());
        songFolder = QFileInfo(song).absolutePath();
    }

    const apptest::UserEnvironment user;
    QString song;
    QString songFolder;
    const QString take = user.dir().filePath(QStringLiteral("tmp/take.wav"));
};

class ImportQuits : public SongOfAUser
{
};

// The program started with a song named on its command line (a copy of
// Harbour in a folder of its own), its file dialog answered through the X
// server: the import of a sox-made WAV whose reads take half a second each,
// as from a slow disk. While it copies, a second start naming a song is
// answered with the refusal's words; then a quit signal or Ctrl+Q ends the
// program, exit code 0: the import stopped, and the song's folder holds
// what it held before (no copy, no work file).
TEST_P(ImportQuits, DuringAnImportEndsTheProgramLeavingTheSongsFolderAsItWas)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer intercepts pread ahead of the preloaded pace";
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    GTEST_SKIP() << "a sanitizer intercepts pread ahead of the preloaded pace";
#endif
#endif
    const EndCase& c = GetParam();
    const bool bySignal = c.signal != 0;
    // Twenty-four blocks, half a second each, all but the first held until
    // the test has asked the program to quit (the gate): twelve seconds of
    // copying after it unless the quit is obeyed.
    ASSERT_TRUE(soxWav(take, 24 * (1 << 17)));

    QProcessEnvironment environment = user.environment(QStringLiteral("xcb"));
    environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(VARNEL_PACED_READS));
    environment.insert(QStringLiteral("VARNEL_TEST_PACED_FILE"), take);
    const QString gate = user.dir().filePath(QStringLiteral("tmp/paced-gate"));
    environment.insert(QStringLiteral("VARNEL_TEST_PACED_GATE"), gate);
    guitest::ProgramByKeys program(environment, song);
    ASSERT_TRUE(program.opened());
    const QStringList before = filesUnder(songFolder);

    importByKeys(program, take);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return program.said("[test] a read of the paced file"); },
                                                 guitest::kSeenWithinMs))
        << program.output().toStdString();

    if (bySignal) {
        // A second start meanwhile, naming a song: answered from the
        // running one's loop of events, with its words.
        const QString other = user.dir().writeFile(QStringLiteral("tmp/Other.vns"), "<song/>");
        QProcess second;
        second.setProcessEnvironment(user.environment());
        second.setProcessChannelMode(QProcess::MergedChannels);
        second.start(QStringLiteral(VARNEL_PROGRAM), {other});
        ASSERT_TRUE(second.waitForStarted(guitest::kSeenWithinMs));
        ASSERT_TRUE(varnel::test::processEventsUntil([&] { return second.state() == QProcess::NotRunning; },
                                                     guitest::kSeenWithinMs))
            << "the second start got no answer";
        const QByteArray told = second.readAll();
        EXPECT_EQ(second.exitCode(), 3) << told.toStdString();
        EXPECT_TRUE(told.contains("The running instance cannot open " + other.toUtf8() +
                                  ": the session's audio files are being imported or moved"))
            << told.toStdString();
        ASSERT_FALSE(program.said("Import: stopped")) << "the import ended before the quit:\n"
                                                      << program.output().toStdString();
        ASSERT_TRUE(varnel::test::signalProcess(program.process().processId(), c.signal));
    } else {
        ASSERT_TRUE(program.press(QStringLiteral("ctrl+q"))) << "no window to press Ctrl+Q in";
    }
    // The copy goes on at its pace from here.
    ASSERT_FALSE(user.dir().writeFile(QStringLiteral("tmp/paced-gate"), "").isEmpty());
    ASSERT_TRUE(program.ended()) << "the program did not end:\n" << program.output().toStdString();
    const QByteArray output = program.output();
    EXPECT_EQ(program.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.process().exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("Import: stopped; nothing of " + take.toUtf8() + " was kept")) << output.toStdString();
    EXPECT_TRUE(output.contains("Application quit properly")) << output.toStdString();
    if (!bySignal)
        EXPECT_TRUE(output.contains("Session: the import under way stops, as the window closes"))
            << output.toStdString();
    EXPECT_EQ(filesUnder(songFolder).join(", ").toStdString(), before.join(", ").toStdString());
}

INSTANTIATE_TEST_SUITE_P(ByUser, ImportQuits,
                         ::testing::Values(EndCase{"ASignal", SIGTERM}, EndCase{"CtrlQ", 0}),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

class ImportEnds : public SongOfAUser
{
};

// A saved song (a copy of Harbour in a folder of its own) opened from the
// command line, a sox-made WAV imported into it by keys, the copy whole
// under its name and its clip made; then the program ends without a save.
// By a quit signal (a logout): the program ends, exit code 0, and the song's
// folder holds what it held before the import (the copy gone, the song as
// it was). Killed: the copy stays until the next start, which removes it
// and leaves the song as it was.
TEST_P(ImportEnds, WithoutASaveTheImportsCopyGoesWithTheRunOrAtTheNextStart)
{
    const EndCase& c = GetParam();
    ASSERT_TRUE(soxWav(take, 1 << 16));
    const QString copy = songFolder + QStringLiteral("/Audio Files/Import_take.wav");
    QStringList before;
    QByteArray songBytes;
    {
        guitest::ProgramByKeys program(user.environment(QStringLiteral("xcb")), song);
        ASSERT_TRUE(program.opened());
        before = filesUnder(songFolder);
        QFile saved(song);
        ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
        songBytes = saved.readAll();

        importByKeys(program, take);
        ASSERT_FALSE(HasFatalFailure());
        // The copy is whole once it stands under its name.
        ASSERT_TRUE(varnel::test::processEventsUntil([&] { return QFileInfo::exists(copy); }, guitest::kSeenWithinMs))
            << program.output().toStdString();
        ASSERT_TRUE(varnel::test::signalProcess(program.process().processId(), c.signal));
        ASSERT_TRUE(program.ended()) << "the program did not end:\n" << program.output().toStdString();
        if (c.signal == SIGTERM) {
            EXPECT_EQ(program.process().exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(program.process().exitCode(), 0) << program.output().toStdString();
            EXPECT_TRUE(program.output().contains("Application quit properly")) << program.output().toStdString();
        } else {
            EXPECT_TRUE(QFileInfo::exists(copy)) << "a killed run removed its copy";
        }
    }
    if (c.signal == SIGKILL) {
        // The next start, named no song.
        QProcess next;
        next.setProcessEnvironment(user.environment(QStringLiteral("xcb")));
        next.setProcessChannelMode(QProcess::MergedChannels);
        next.start(QStringLiteral(VARNEL_PROGRAM), QStringList());
        ASSERT_TRUE(next.waitForStarted(guitest::kSeenWithinMs));
        const bool gone = varnel::test::processEventsUntil([&] { return !QFileInfo::exists(copy); },
                                                           4 * guitest::kSeenWithinMs);
        ASSERT_TRUE(varnel::test::signalProcess(next.processId(), SIGTERM));
        const bool ended = varnel::test::processEventsUntil([&] { return next.state() == QProcess::NotRunning; },
                                                            2 * guitest::kSeenWithinMs);
        const QByteArray told = next.readAll();
        if (!ended) {
            next.kill();
            next.waitForFinished();
        }
        EXPECT_TRUE(gone) << "the next start left the copy:\n" << told.toStdString();
        EXPECT_TRUE(ended) << told.toStdString();
        EXPECT_EQ(next.exitCode(), 0) << told.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(copy));
    EXPECT_EQ(filesUnder(songFolder).join(", ").toStdString(), before.join(", ").toStdString());
    QFile saved(song);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_TRUE(saved.readAll() == songBytes) << "the saved song changed";
}

INSTANTIATE_TEST_SUITE_P(ByUser, ImportEnds,
                         ::testing::Values(EndCase{"ThenAQuitSignal", SIGTERM}, EndCase{"ThenAKillAndANewStart", SIGKILL}),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

} // namespace importxvfbtest
