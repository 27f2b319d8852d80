// The end of the program with a large song open, at rest: the client (its
// controllers, the song's clips and their nodes) and then the undo manager
// (every state it tracks) go, in the order the program's end takes them
// (VEXA's destructor), without the windows. A song of four MIDI clips on
// four Plexa instruments is made through the arranger and saved, its clips
// repeated in the file under new ids up to 10,000 and 50,000 clips, and
// opened; the idle pass then runs as the program runs it until the song is
// at rest, and the heap is set for the end as the program sets it. Only the
// end is timed, once per row: the open takes far longer.
// Targets: the 50,000-clip song's client and undo manager go in under
// 1.5 s on one core (with the host and the windows, the program's end
// within two seconds); "item_us", the time per clip, stays about the same
// over the two sizes (nothing that goes walks the clips left; what grows is
// the heap's and the caches' share). "client_ms" and "undo_ms" are each
// part's CPU time, "rss_mb" the resident memory with the song open.
//
// Run pinned to one core: taskset -c 2 build/bin/TeardownBench
#include "BenchMain.h"
#include "BenchMemory.h"
#include "RepeatClips.h"
#include "VEXAClient.h"

#include "Arranger/SongArrangerController.h"
#include "Clips/ClipFactory.h"
#include "Clips/DSPClipController.h"
#include "Instruments/InstrumentControllerManager.h"
#include "Mixer/MixerController.h"
#include "Session/SessionController.h"
#include "dsp/ClipEvent.h"
#include "platform/heaptuning/HeapTuning.h"

#include "StateMap/StateMap.h"
#include "StateMap/TranslatorFactory.h"
#include "Undo/UndoManager.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <ctime>
#include <memory>
#include <vector>

namespace {

constexpr int kInstruments = 4;
/// Idle passes after the open: what the open left to free goes, as it
/// would in the program's first seconds at rest.
constexpr int kIdlePasses = 50;


/// The client without windows, with a song of `clips` clips open and at
/// rest; empty `why` once it stands.
struct OpenSong
{
    explicit OpenSong(int clips)
        : map(new StateMap(factory.get())), undo(new UndoManager),
          client(new VEXAClient(nullptr, nullptr, map.get(), undo.get()))
    {
        client->initPlugins();
        client->initControlLayer();
        client->captureInitialState();
        undo->clear();
        SongArrangerController* arranger = client->arrangerController();
        for (int i = 0; i < kInstruments; ++i) {
            const QString id = client->instruments()->createInstrumentOfType("Plexa");
            client->mixerController()->addChannelForInstrument(id);
            auto* clip = dynamic_cast<DSPClipController*>(arranger->clipFactory()->createClip("DSPClip"));
            if (!clip) {
                why = "no clip made";
                return;
            }
            clip->setInstrument(id);
            clip->setEvents({ClipEvent::makeNote(0.0, 0.5, 60 + i, 100), ClipEvent::makeNote(1.0, 1.5, 64 + i, 100)});
        }
        SessionController* session = client->sessionController();
        if (!session->saveSession(dir.filePath("Song.vns"))) {
            why = "not saved";
            return;
        }
        const QString file = session->sessionFileName();
        if (!benchsong::repeatClips(file, clips - kInstruments)) {
            why = "the clips were not repeated";
            return;
        }
        client->openSession(file);
        if (!session->loaded()) {
            why = "not opened";
            return;
        }
        for (int i = 0; i < kIdlePasses; ++i) {
            client->idle();
            QCoreApplication::processEvents();
        }
    }

    QTemporaryDir dir;
    qel::refptr<TranslatorFactory> factory{new TranslatorFactory};
    qel::refptr<StateMap> map;
    std::unique_ptr<UndoManager> undo;
    std::unique_ptr<VEXAClient> client;
    QString why;
};

/// Argument: the clips of the song.
void BM_EndWithALargeSong(benchmark::State& state)
{
    const int clips = int(state.range(0));
    double clientMs = 0;
    double undoMs = 0;
    double rssMb = 0;
    for (auto _ : state) {
        auto song = std::make_unique<OpenSong>(clips);
        if (!song->why.isEmpty()) {
            state.SkipWithError(song->why.toUtf8().constData());
            return;
        }
        rssMb = benchmemory::residentMb();
        // As the program's end sets it, once its event loop is over.
        platform::heapForTheEnd();
        QElapsedTimer wall;
        wall.start();
        const double start = benchmemory::processCpuMs();
        // VEXA's order: the client, then the undo manager its controllers
        // used to the last.
        song->client.reset();
        const double clientGone = benchmemory::processCpuMs();
        song->undo.reset();
        const double undoGone = benchmemory::processCpuMs();
        state.SetIterationTime(double(wall.nsecsElapsed()) / 1e9);
        clientMs = clientGone - start;
        undoMs = undoGone - clientGone;
        song.reset();
    }
    state.counters["client_ms"] = clientMs;
    state.counters["undo_ms"] = undoMs;
    state.counters["item_us"] = (clientMs + undoMs) * 1e3 / double(clips);
    state.counters["rss_mb"] = rssMb;
}
BENCHMARK(BM_EndWithALargeSong)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Arg(10000)
    ->Arg(50000);

} // namespace

int main(int argc, char** argv)
{
    // The heap the program runs with.
    platform::restartWithHugePageHeap(argv);
    // The recent list goes to a settings folder of the run's own.
    return benchmain::runInFoldersOfItsOwn(argc, argv, {"XDG_CONFIG_HOME"});
}
