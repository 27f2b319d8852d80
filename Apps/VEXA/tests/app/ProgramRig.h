#pragma once
// The program without its windows, for the tests that open, save and bounce
// whole sessions: built in the program's start-up order (a host whose sound
// card is the fake file device, or none at all; the content file system;
// the client with its controllers), its idle tick running whenever the test
// lets events run, the bounce's dialogs answered by the test. Files are read
// back through sox.

#include "DemoSession.h"
#include "SessionTexts.h"

#include "VEXAClient.h"
#include "Bouncing/BounceController.h"
#include "Bouncing/BouncePresenter.h"
#include "Session/SessionController.h"
#include "Support/PropertyValues.h"
#include "Undo/UndoManager.h"

#include "StateMap/IdleStateMap.h"
#include "StateMap/StateMap.h"
#include "StateMap/Translator.h"
#include "TestSupport/EventWait.h"
#include "TestSupport/OwnHomeFolder.h"
#include "TestSupport/TempDir.h"
#include "qelDeviceManagerTestSupport/FakeDeviceRun.h"
#include "qelHost/qelHost.h"
#include "qelVfs/qelVfs.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <vector>

namespace apptest {

/// The bounce's default quality, "WAV 44.1 kHz 16 bit".
constexpr int kRate = 44100;

inline QString committedDemo(const demosession::Song& song = demosession::songs().front())
{
    return QStringLiteral(VARNEL_SOURCE_CONTENT "/") + demosession::relativePath(song);
}

inline QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline bool writeAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

/// The bounce's save-file dialog, answered with `file`, and the export's
/// folder dialog, answered with `folder`; the failures told are kept.
class OutputFile : public BouncePresenter
{
public:
    QString askOutputFile(const QString&, const QString&, const QString&) override
    {
        ++asked;
        return file;
    }
    QString askOutputDirectory(const QString&, const QString&) override { return folder; }
    void tell(const QString& message) override { told << message; }

    QString file;
    QString folder;
    int asked = 0;
    QStringList told;
};

/// The program without its windows, its idle tick running whenever the
/// test lets events run.
class Program
{
public:
    explicit Program(const varnel::test::TempDir& dir,
                     demosession::HostDevices devices = demosession::HostDevices::Open)
        : home(dir.filePath("home"))
    {
        // The fake sound card writes what it plays beside the test's files.
        QSettings().setValue("FakeAudioFiles", QStringList{dir.filePath("device.wav")});
        QDir(dir.path()).mkpath("user/State");
        host = std::make_unique<qelHost>(std::map<std::string, std::string>{
            {"UserDataDir", dir.filePath("user").toStdString()},
            {"StateDirectory", dir.filePath("user/State").toStdString()}});
        idleMap = dynamic_cast<IdleStateMap*>(host->stateMap().get());
        client = demosession::startClient(host.get(), vfs.get(), host->stateMap().get(), &undo, &answers, &output,
                                            devices);
        // The program's tick is 40 ms; the test's waits are shorter.
        tick.setInterval(2);
        QObject::connect(&tick, &QTimer::timeout, [this] {
            if (idleMap)
                idleMap->processIdle();
            client->idle();
            ++ticks;
        });
        tick.start();
    }
    ~Program()
    {
        // The program's shut-down order.
        tick.stop();
        client->releaseBounceController();
        host.reset();
        client.reset();
    }

    /// Runs the events there are, or sleeps until the next one (the tick
    /// comes every 2 ms): a wait that spins would take a core from the
    /// bounce thread it waits for.
    static void waitForEvents()
    {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }

    Property* state(const std::string& path) { return host->stateMap()->property(path).get(); }
    Property* bounceState(const char* name) { return state(std::string("/Client/BounceController/") + name); }
    QString text(const std::string& path) { return state(path)->translator()->string(); }

    /// Opens `file` as the command line does, through the client, then lets
    /// the program run a moment as a user would before bouncing: the synth
    /// takes a patch in an audio block and loads the patch's data in the
    /// idle passes after it.
    void open(const QString& file)
    {
        answers.shown.clear();
        client->openSession(file);
        // Counted in idle passes as well as time: on a loaded machine the
        // passes, not the milliseconds, are what the patch data needs.
        const int openedAt = ticks;
        QElapsedTimer clock;
        clock.start();
        while (client->sessionController()->loaded() && (clock.elapsed() < 300 || ticks - openedAt < 50)
               && clock.elapsed() < 30000)
            waitForEvents();
    }

    /// The user's bounce: StartBouncing (or `trigger`) without a file name,
    /// the dialog answering `file`. Waits for its end; answers the seconds
    /// the bounce ran, or 0 when none started.
    double bounce(const QString& file, const char* trigger = "StartBouncing")
    {
        output.file = file;
        controllers::setOn(bounceState("BouncingWasAborted"), false);
        controllers::setOn(bounceState(trigger), true);
        QElapsedTimer clock;
        clock.start();
        bool started = false;
        qint64 startedAt = 0;
        while (clock.elapsed() < 60000) {
            waitForEvents();
            const bool bouncing = controllers::isOn(bounceState("IsBouncing"));
            if (bouncing && !started) {
                started = true;
                startedAt = clock.elapsed();
            }
            if (started && !bouncing)
                return std::max<qint64>(clock.elapsed() - startedAt, 1) / 1000.0;
            if (!started && controllers::isOn(bounceState("BouncingWasAborted")))
                return 0.0;
        }
        ADD_FAILURE() << "the bounce did not end";
        return 0.0;
    }

    /// The user's File > Export MIDI...: the song's notes into `file`, which
    /// the dialog answers; whether the file was written.
    ::testing::AssertionResult exportMidiSong(const QString& file)
    {
        answers.saveAnswer = file;
        controllers::setOn(state("/Client/MidiExportController/StartMidiExportSong"), true);
        if (varnel::test::processEventsUntil([&] {
                return !controllers::isOn(state("/Client/MidiExportController/IsExporting")) && QFile::exists(file);
            }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << answers.shown.join('\n').toStdString();
    }

    /// The user's export by instrument (StartExportByInstrument, or
    /// `trigger`) into `folder`; answers the stems folder made there (empty
    /// when none).
    QString exportStems(const QString& folder, const char* trigger = "StartExportByInstrument")
    {
        output.folder = folder;
        const QStringList before = QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        // The reaction runs the event loop itself until the last stem.
        controllers::setOn(bounceState(trigger), true);
        for (const QString& made : QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            if (!before.contains(made))
                return QDir(folder).filePath(made);
        return QString();
    }
    /// Mono frames (the mean of the channels) of a stereo file, as sox
    /// reads it.
    static std::vector<float> monoOf(const QString& file)
    {
        const std::vector<float> stereo = deviceTestSupport::soxSamples(file);
        std::vector<float> mono(stereo.size() / 2);
        for (size_t f = 0; f < mono.size(); ++f)
            mono[f] = 0.5f * (stereo[2 * f] + stereo[2 * f + 1]);
        return mono;
    }

    // First made, last gone: the untitled session's media cache lies in the
    // test's folder for the client's whole life.
    const varnel::test::OwnHomeFolder home;
    apptest::SessionTexts answers;
    OutputFile output;
    std::unique_ptr<qelHost> host;
    IdleStateMap* idleMap = nullptr;
    qel::refptr<qelVfs> vfs{new qelVfs};
    UndoManager undo;
    std::unique_ptr<VEXAClient> client;
    QTimer tick;
    int ticks = 0;
};

/// A sine of `hz` for `seconds`, made by sox, as a user's recording.
inline QString soxSine(const varnel::test::TempDir& dir, const QString& name, double hz, double seconds)
{
    const QString path = dir.filePath(name);
    QProcess sox;
    sox.start("sox", {"-n", "-r", "44100", "-c", "1", "-b", "16", path, "synth", QString::number(seconds), "sine",
                      QString::number(hz), "vol", "0.5"});
    return sox.waitForFinished(10000) && sox.exitCode() == 0 ? path : QString();
}

/// Lets the program run until the media folders' transfers (the save moved
/// the session's recordings into its package) are done.
inline void waitForMedia(Program& program)
{
    QElapsedTimer clock;
    clock.start();
    qint64 settledSince = -1;
    while (clock.elapsed() < 10000) {
        Program::waitForEvents();
        const QStringList jobs = controllers::entries(program.state("/Client/SessionFileManager/Jobs"));
        const bool done = std::all_of(jobs.begin(), jobs.end(), [](const QString& job) { return job.startsWith("+ "); }) &&
                          controllers::integer(program.state("/Client/SessionFileManager/Busy")) == 0;
        if (!done) {
            settledSince = -1;
        } else if (settledSince < 0) {
            settledSince = clock.elapsed();
        } else if (clock.elapsed() - settledSince > 100) {
            return;
        }
    }
    ADD_FAILURE() << "the media transfers did not end";
}

} // namespace apptest
