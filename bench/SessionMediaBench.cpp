// The session's media: importing a WAV file into the session (stereo
// 44.1 kHz 16-bit audio into a 32-bit float copy, through the session file
// manager's "ImportAudioFile" as the user does it: the copy on its worker,
// the GUI thread waiting in its loop of events) against sox writing the
// same float copy ("sox in.wav -e floating-point -b 32 out.wav"): 60 s of
// audio, and a 100 MiB file; and a 100 MB move on the file operation thread
// in its 4096-byte steps.
//
// Targets: the minute's import at most 1.5 times sox's time ("vs_sox" <=
// 1.5), the 100 MiB import at most 3 times ("vs_sox" <= 3: both write 200
// MiB, so the disk sets both paces); the move at 100 MB/s or more
// ("MB_per_s"). Run pinned to one core (the import's worker and the GUI
// thread share it then): taskset -c 2 build/bin/SessionMediaBench
#include "BenchMain.h"
#include "SessionFileManager/FileOperationThread.h"
#include "SessionFileManager/SessionFileManager.h"
#include "Support/PropertyValues.h"

#include "Tasks/TaskManagerController.h"
#include "Undo/UndoManager.h"
#include "dsp/VEXAConductor.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateNode.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/TranslatorFactory.h"
#include "qelFileFormats/qelFileFormats.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>

namespace {

bool runSox(const QStringList& arguments)
{
    QProcess sox;
    sox.start("sox", arguments);
    return sox.waitForFinished(120000) && sox.exitCode() == 0;
}

class MediaBench
{
public:
    MediaBench()
        : map(new StateMap(translators.get())), client(nullptr, "Client", map.get(), false),
          conductor(new VEXAConductor(&client, "Conductor", map.get(), true)),
          taskManager(new TaskManagerController(&client, "TaskManager", map.get()))
    {
        sessionFolder = map->createProperty(
            "/Client/Session/CurrentSessionFolder",
            StringTranslator::createInitialState(dir.filePath("Session").toStdString(), false), true);
        createAudioClip = map->createProperty("/Client/Arranger/CreateAudioClip",
                                              StringTranslator::createInitialState("", true), true);
        manager = new SessionFileManager(formats.get(), &client, "SessionFileManager", map.get(), taskManager.get(),
                                         &undo);
        source = dir.filePath("minute.wav");
        if (!runSox({"-n", "-r", "44100", "-c", "2", "-b", "16", source, "synth", "60", "pinknoise", "gain", "-6"}))
            qFatal("sox could not make the bench file");
    }
    ~MediaBench()
    {
        manager = nullptr;
        taskManager = nullptr;
        conductor->clearQueues();
    }

    QTemporaryDir dir;
    qel::refptr<TranslatorFactory> translators{new TranslatorFactory};
    qel::refptr<StateMap> map;
    StateNode client;
    qel::refptr<VEXAConductor> conductor;
    UndoManager undo;
    qel::refptr<TaskManagerController> taskManager;
    qel::refptr<qelFileFormats> formats{new qelFileFormats};
    qel::refptr<Property> sessionFolder;
    qel::refptr<Property> createAudioClip;
    qel::refptr<SessionFileManager> manager;
    QString source;
};

std::unique_ptr<MediaBench> g_bench;

MediaBench& bench()
{
    if (!g_bench)
        g_bench = std::make_unique<MediaBench>();
    return *g_bench;
}

/// Imports `source` as the user does, best of the iterations, against sox's
/// float copy of it, best of three.
void importAgainstSox(benchmark::State& state, const QString& source)
{
    MediaBench& b = bench();
    double soxMs = 1e300;
    for (int run = 0; run < 3; ++run) {
        QElapsedTimer timer;
        timer.start();
        if (!runSox({source, "-e", "floating-point", "-b", "32", b.dir.filePath("sox.wav")})) {
            state.SkipWithError("sox failed");
            return;
        }
        soxMs = std::min(soxMs, timer.nsecsElapsed() / 1e6);
    }
    QFile::remove(b.dir.filePath("sox.wav"));
    qel::refptr<Property> request = b.map->property("/Client/SessionFileManager/ImportAudioFile");
    const QString name = "Import_" + QFileInfo(source).fileName();
    const QString copy = b.dir.filePath("Session/Audio Files/" + name);
    double bestMs = 1e300;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        b.manager->permitImport(source);
        controllers::setText(request.get(), source);
        bestMs = std::min(bestMs, timer.nsecsElapsed() / 1e6);
        state.PauseTiming();
        const bool imported = QFile::exists(copy);
        b.manager->releaseAudioSource(name);
        QFile::remove(copy);
        state.ResumeTiming();
        if (!imported) {
            state.SkipWithError("nothing imported");
            break;
        }
    }
    state.counters["sox_ms"] = soxMs;
    state.counters["best_ms"] = bestMs;
    state.counters["vs_sox"] = bestMs / soxMs;
}

void BM_ImportMinuteOfStereo(benchmark::State& state)
{
    importAgainstSox(state, bench().source);
}
BENCHMARK(BM_ImportMinuteOfStereo)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Import100MiB(benchmark::State& state)
{
    // 100 MiB of 16-bit stereo frames, 594 s at 44.1 kHz.
    const QString source = bench().dir.filePath("large.wav");
    if (!QFile::exists(source) &&
        !runSox({"-n", "-r", "44100", "-c", "2", "-b", "16", source, "synth", "594.4", "pinknoise", "gain", "-6"})) {
        state.SkipWithError("sox could not make the bench file");
        return;
    }
    importAgainstSox(state, source);
}
BENCHMARK(BM_Import100MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Move100MB(benchmark::State& state)
{
    QTemporaryDir dir;
    const qint64 bytes = 100 * 1000 * 1000;
    const QByteArray block(1 << 20, 'x');
    FileOperationThread thread;
    thread.start();
    double seconds = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString from = dir.filePath("from.bin");
        const QString to = dir.filePath("to.bin");
        QFile::remove(to);
        {
            QFile file(from);
            file.open(QIODevice::WriteOnly);
            for (qint64 written = 0; written < bytes; written += block.size())
                file.write(block.constData(), std::min<qint64>(block.size(), bytes - written));
        }
        QEventLoop loop;
        QObject::connect(&thread, &FileOperationThread::jobFinished, &loop, &QEventLoop::quit);
        QObject::connect(&thread, &FileOperationThread::jobFailed, &loop, &QEventLoop::quit);
        state.ResumeTiming();
        QElapsedTimer timer;
        timer.start();
        QMetaObject::invokeMethod(&thread, "moveFile", Qt::QueuedConnection, Q_ARG(QString, from), Q_ARG(QString, to));
        loop.exec();
        seconds += timer.nsecsElapsed() / 1e9;
        if (QFileInfo(to).size() != bytes || QFile::exists(from)) {
            state.SkipWithError("the move did not complete");
            break;
        }
    }
    thread.quit();
    thread.wait();
    state.counters["MB_per_s"] = double(bytes) / 1e6 * double(state.iterations()) / seconds;
}
BENCHMARK(BM_Move100MB)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    // The manager empties the cache folders of an unsaved session at its end:
    // a cache of the run's own.
    return benchmain::runInFoldersOfItsOwn(argc, argv, {"XDG_CACHE_HOME"}, [] { g_bench.reset(); });
}
