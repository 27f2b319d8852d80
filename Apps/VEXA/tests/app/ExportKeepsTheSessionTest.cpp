// An export by instrument of a whole program's session changes nothing the
// session saves: a save while the stems are written stores the song as it
// was (no channel soloed, no mute lifted) and the song never reads as
// changed; an export of a song whose now-line the user moved renders it
// from its start and leaves the now-line where it was; quitting while the
// stems are written (the window's close, or a quit signal) ends the export
// first, by its abort, which lets go the stem it cut short (it never takes
// its name) and says so, and then the program quits without asking to save
// an unchanged song.

#include "ProgramRig.h"

#include "Arranger/SongArrangerController.h"
#include "Bouncing/BounceDevice.h"
#include "TestSupport/TempDir.h"
#include "startup/QuitOnSignal.h"

#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <unistd.h>

namespace exportkeepsthesessiontest {

using apptest::Program;
using apptest::committedDemo;
using apptest::readAll;

/// Runs `action` once, on the idle tick that first finds the `stem`th stem
/// (counted from 1) being written.
struct AtStem
{
    AtStem(Program& program, int stem, std::function<void()> action) : m_program(program), m_stem(stem)
    {
        m_action = std::move(action);
        timer.setInterval(1);
        QObject::connect(&timer, &QTimer::timeout, [this] { tick(); });
        timer.start();
    }
    void tick()
    {
        if (done || !controllers::isOn(m_program.bounceState("IsBouncing")))
            return;
        const QString text = m_program.text("/Client/BounceController/ProgressText");
        if (!text.startsWith("Creating Audio File:"))
            return;
        if (text != m_lastStem) {
            m_lastStem = text;
            ++m_stemsSeen;
            // "Round Bass 1" is written as "Round Bass1.wav".
            stemFile = text.mid(QStringLiteral("Creating Audio File: ").size())
                           .replace(QRegularExpression(" (\\d+)$"), "\\1");
        }
        // The stem's file is being written (not only asked for).
        if (m_stemsSeen == m_stem && m_program.client->bounceController()->bounceDevice()->isWriting()) {
            done = true;
            m_action();
        }
    }
    QTimer timer;
    bool done = false;
    /// The file name (without ".wav") of the stem in progress.
    QString stemFile;

private:
    Program& m_program;
    const int m_stem;
    std::function<void()> m_action;
    QString m_lastStem;
    int m_stemsSeen = 0;
};

/// The first line where two session files differ, for a readable failure.
std::string firstDifference(const QByteArray& a, const QByteArray& b)
{
    const QList<QByteArray> left = a.split('\n'), right = b.split('\n');
    for (int i = 0; i < std::min(left.size(), right.size()); ++i)
        if (left[i] != right[i])
            return QStringLiteral("line %1:\n  %2\n  %3")
                .arg(i + 1)
                .arg(QString::fromUtf8(left[i].left(300)), QString::fromUtf8(right[i].left(300)))
                .toStdString();
    return QStringLiteral("lengths %1 and %2 lines").arg(left.size()).arg(right.size()).toStdString();
}

/// Whether two saves of a session store the same song (identifiers are
/// numbered by their order: the files are compared line by line).
::testing::AssertionResult sameSession(const QByteArray& a, const QByteArray& b)
{
    const QByteArray left = demosession::withNumberedIdentifiers(a), right = demosession::withNumberedIdentifiers(b);
    if (left == right)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "first difference at " << firstDifference(left, right);
}

TEST(ExportKeepsTheSession, ASaveWhileStemsAreWrittenStoresTheSongAsItWasAndItNeverReadsChanged)
{
    varnel::test::TempDir dir;
    Program program(dir);
    program.open(committedDemo());
    SessionController* session = program.client->sessionController();
    ASSERT_TRUE(session->loaded());
    ASSERT_TRUE(session->saveSession(dir.filePath("Song.vns")));
    const QString file = session->sessionFileName();
    const QByteArray before = readAll(file);
    ASSERT_FALSE(session->isModified());

    QDir().mkpath(dir.filePath("stems"));
    bool modifiedWhileWriting = true;
    bool savedWhileWriting = false;
    AtStem second(program, 2, [&] {
        modifiedWhileWriting = session->isModified();
        savedWhileWriting = session->saveSession(file);
    });
    const QString stems = program.exportStems(dir.filePath("stems"));
    ASSERT_TRUE(second.done) << "the export never wrote a second stem";
    EXPECT_FALSE(modifiedWhileWriting) << "the song reads as changed while the stems are written";
    EXPECT_TRUE(savedWhileWriting);
    EXPECT_FALSE(session->isModified()) << "after the export";
    EXPECT_TRUE(program.output.told.isEmpty()) << program.output.told.join("\n").toStdString();
    const QByteArray during = readAll(file);
    // The progress shown while a stem is written is no part of the song.
    EXPECT_TRUE(sameSession(during, before)) << "the save while the stems were written stores the song as it was";

    // Opened again, the song has no channel soloed or muted, and the stems
    // folder is named after the song without its package's ending.
    program.open(file);
    ASSERT_TRUE(session->loaded());
    for (const QString& channel : controllers::entries(program.state("/Client/Mixer/Channels"))) {
        EXPECT_FALSE(controllers::isOn(program.state(("/Client/Mixer/" + channel + "/Solo").toStdString()))) << channel.toStdString();
        EXPECT_FALSE(controllers::isOn(program.state(("/Client/Mixer/" + channel + "/Mute").toStdString()))) << channel.toStdString();
    }
    EXPECT_TRUE(QFileInfo(stems).fileName().endsWith(" Song Stems")) << stems.toStdString();
}

/// Bytes of the files in `folder`, by name.
std::map<QString, QByteArray> filesIn(const QString& folder)
{
    std::map<QString, QByteArray> files;
    for (const QString& name : QDir(folder).entryList(QDir::Files))
        files[name] = readAll(QDir(folder).filePath(name));
    return files;
}

// The user moved the song's now-line into its second bar (one undo step)
// and saved: the song then plays from there. An export of the song, and one
// by instrument, still render it from its start, the same audio to the
// last bit as before the move, and they leave the song as it was saved:
// not modified, no new undo step, the now-line where the user put it, a
// save afterwards writes the same file, and the song plays from the
// now-line again.
TEST(ExportKeepsTheSession, AnExportOfASongWhoseNowLineWasMovedStartsAtItsStartAndLeavesTheSongAsSaved)
{
    const demosession::Song& demo = demosession::songs().front();
    varnel::test::TempDir dir;
    Program program(dir);
    program.open(committedDemo(demo));
    SessionController* session = program.client->sessionController();
    ASSERT_TRUE(session->loaded());
    const int block = program.client->bounceController()->bounceDevice()->bufferSize();

    // The song from its start, as the demo opens.
    ASSERT_GT(program.bounce(dir.filePath("before.wav"), "StartBouncingSong"), 0.0);
    QDir().mkpath(dir.filePath("stems before"));
    const QString stemsBefore = program.exportStems(dir.filePath("stems before"), "StartExportSongByInstrument");
    ASSERT_FALSE(stemsBefore.isEmpty());
    ASSERT_EQ(filesIn(stemsBefore).size(), size_t(demosession::kRoles + 1)) << "a stem each and the info file";

    // The now-line moved into the second bar cues the song there; the user
    // stops it and saves.
    const QStringList songClips = program.client->arrangerController()->songClips();
    ASSERT_EQ(songClips.size(), 1);
    const std::string clip = "/Client/Arranger/Clips/" + songClips[0].toStdString();
    const double moved = demo.beatsPerBar;
    const int stepsBeforeMove = program.undo.count();
    controllers::setNumber(program.state(clip + "/RepositionNowLineFeature"), moved);
    ASSERT_EQ(controllers::number(program.state(clip + "/PlayPositionOffset")), moved);
    ASSERT_EQ(program.undo.count(), stepsBeforeMove + 1);
    controllers::setOn(program.state("/Client/Arranger/StopAll"), true);
    QElapsedTimer clock;
    clock.start();
    while (controllers::isOn(program.state("/Client/Arranger/ConductorIsPlaying")) && clock.elapsed() < 30000)
        Program::waitForEvents();
    ASSERT_FALSE(controllers::isOn(program.state("/Client/Arranger/ConductorIsPlaying")));
    ASSERT_TRUE(session->saveSession(dir.filePath("Song.vns")));
    const QString file = session->sessionFileName();
    const QByteArray saved = readAll(file);
    ASSERT_FALSE(session->isModified());
    const int steps = program.undo.count();

    for (const bool stems : {false, true}) {
        SCOPED_TRACE(stems ? "by instrument" : "the song");
        if (stems) {
            QDir().mkpath(dir.filePath("stems after"));
            const QString stemsAfter = program.exportStems(dir.filePath("stems after"), "StartExportSongByInstrument");
            ASSERT_FALSE(stemsAfter.isEmpty());
            const std::map<QString, QByteArray> before = filesIn(stemsBefore), after = filesIn(stemsAfter);
            ASSERT_EQ(after.size(), before.size());
            for (const auto& [name, bytes] : before) {
                if (name.endsWith(".wav"))
                    EXPECT_TRUE(after.count(name) && after.at(name) == bytes) << name.toStdString() << " differs";
            }
        } else {
            const QString after = dir.filePath("after.wav");
            ASSERT_GT(program.bounce(after, "StartBouncingSong"), 0.0);
            // The keys' first note, which the song puts on its first beat,
            // sounds within the first block.
            const std::vector<float> samples = deviceTestSupport::soxSamples(after);
            const auto first = std::find_if(samples.begin(), samples.end(), [](float v) { return std::abs(v) > 0.001f; });
            ASSERT_NE(first, samples.end());
            EXPECT_LT(int(first - samples.begin()) / 2, block) << "the first onset within the first block";
            EXPECT_TRUE(readAll(after) == readAll(dir.filePath("before.wav"))) << "the song from its start";
        }
        EXPECT_TRUE(program.output.told.isEmpty()) << program.output.told.join("\n").toStdString();
        EXPECT_FALSE(session->isModified());
        EXPECT_EQ(program.undo.count(), steps) << program.undo.text(program.undo.count() - 1).toStdString();
        EXPECT_EQ(controllers::number(program.state(clip + "/PlayPositionOffset")), moved);
        ASSERT_TRUE(session->saveSession(file));
        EXPECT_TRUE(sameSession(readAll(file), saved)) << "a save after the export";
    }

    // Played again (the user's Play), the song starts where the user put the
    // now-line.
    controllers::setOn(program.state("/Client/Arranger/PlayStop"), true);
    double position = -1.0;
    clock.restart();
    while (position < 0.0 && clock.elapsed() < 30000) {
        Program::waitForEvents();
        position = controllers::number(program.state(clip + "/PlayPosition"));
    }
    controllers::setOn(program.state("/Client/Arranger/StopAll"), true);
    EXPECT_GE(position, moved);
    EXPECT_LT(position, moved + 1.0);
}

TEST(ExportKeepsTheSession, QuittingWhileStemsAreWrittenEndsTheExportFirstAndTellsTheStemItCutShort)
{
    varnel::test::TempDir dir;
    Program program(dir);
    program.open(committedDemo());
    SessionController* session = program.client->sessionController();
    ASSERT_TRUE(session->loaded());
    ASSERT_TRUE(session->saveSession(dir.filePath("Song.vns")));

    QDir().mkpath(dir.filePath("stems"));
    bool accepted = false;
    AtStem second(program, 2, [&] {
        QCloseEvent close;
        session->onAppIsAboutToClose(&close);
        accepted = close.isAccepted();
    });
    program.answers.shown.clear();
    const QString stems = program.exportStems(dir.filePath("stems"));
    ASSERT_TRUE(second.done) << "the export never wrote a second stem";
    ASSERT_FALSE(stems.isEmpty());
    EXPECT_TRUE(accepted) << "the quit goes on once the export has ended";
    EXPECT_TRUE(program.answers.shown.isEmpty()) << "no question to save an unchanged song: "
                                                  << program.answers.shown.join("\n").toStdString();
    EXPECT_FALSE(controllers::isOn(program.bounceState("IsExportingByInstrument")));
    EXPECT_FALSE(controllers::isOn(program.bounceState("IsBouncing")));
    const QString cutShort = stems + "/" + second.stemFile + ".wav";
    EXPECT_EQ(program.output.told.join("\n").toStdString(),
              ("Export aborted: " + cutShort + " was not finished and was not written. The stems finished before it are in " +
               stems + ".")
                  .toStdString());
    EXPECT_FALSE(QFile::exists(cutShort));
    const QStringList kept = QDir(stems).entryList({"*.wav"}, QDir::Files);
    ASSERT_EQ(kept.size(), 1) << kept.join(", ").toStdString();
    EXPECT_GT(Program::monoOf(stems + "/" + kept[0]).size(), size_t(apptest::kRate)) << "the first stem is whole";
}

// A quit signal (SIGTERM, as a logout or a test sends it) while the stems
// are written takes the same way as the window's close: the export ends
// first, by its abort, which lets go the stem it cut short and says so;
// then the program's loop ends. The signal's object is connected to the
// session's end of an export, where the program's start connects it through
// the application object.
TEST(ExportKeepsTheSession, AQuitSignalWhileStemsAreWrittenEndsTheExportFirstAndTellsTheStemItCutShort)
{
    varnel::test::TempDir dir;
    Program program(dir);
    program.open(committedDemo());
    SessionController* session = program.client->sessionController();
    ASSERT_TRUE(session->loaded());
    ASSERT_TRUE(session->saveSession(dir.filePath("Song.vns")));

    QuitOnSignal::catchSignals();
    auto quitOnSignal = std::make_unique<QuitOnSignal>();
    QObject::connect(quitOnSignal.get(), &QuitOnSignal::quitting, [session] { session->endExport(); });
    QDir().mkpath(dir.filePath("stems"));
    AtStem second(program, 2, [] { ::kill(::getpid(), SIGTERM); });
    const QString stems = program.exportStems(dir.filePath("stems"));
    // The program's loop, run now, ends at once: the quit was asked.
    QEventLoop loop;
    QTimer::singleShot(10000, &loop, [&] { loop.exit(1); });
    const int quitAsked = loop.exec();
    quitOnSignal.reset();
    // The test's process goes on: the application's loop, run once, forgets
    // the quit.
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
    QCoreApplication::exec();

    ASSERT_TRUE(second.done) << "the export never wrote a second stem";
    ASSERT_FALSE(stems.isEmpty());
    EXPECT_EQ(quitAsked, -1) << "the signal asked the program to quit";
    EXPECT_FALSE(controllers::isOn(program.bounceState("IsExportingByInstrument")));
    EXPECT_FALSE(controllers::isOn(program.bounceState("IsBouncing")));
    // The stem under way when the signal was read: the second, unless the
    // machine was too busy to read it before that stem's end.
    ASSERT_EQ(program.output.told.size(), 1) << "the export ran to its end";
    const QRegularExpression aborted(QRegularExpression::anchoredPattern(
        "Export aborted: " + QRegularExpression::escape(stems) +
        "/([^/]+\\.wav) was not finished and was not written\\. The stems finished before it are in " +
        QRegularExpression::escape(stems) + "\\."));
    const QRegularExpressionMatch told = aborted.match(program.output.told[0]);
    ASSERT_TRUE(told.hasMatch()) << program.output.told[0].toStdString();
    EXPECT_FALSE(QFile::exists(stems + "/" + told.captured(1)));
    const QStringList kept = QDir(stems).entryList({"*.wav"}, QDir::Files);
    EXPECT_GE(kept.size(), 1);
    EXPECT_LT(kept.size(), demosession::kRoles) << "the export was cut short";
    for (const QString& stem : kept)
        EXPECT_GT(Program::monoOf(stems + "/" + stem).size(), size_t(apptest::kRate)) << stem.toStdString() << " is whole";
}

} // namespace exportkeepsthesessiontest
