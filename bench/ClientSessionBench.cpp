// The whole client opening one session again and again, as a user opens
// the sessions others send one after the other: what an open keeps is
// memory the program never gets back. A session of 16 mixer channels, each
// with a Plexa instrument in its first slot, is saved once and opened 200
// times. Target: "per_open_kb", the resident memory after the last open
// less that after the warm-up opens, per open, under 100 KB (about 0: the
// earlier figure was 3.1 MB per open). "rss_mb" is the resident memory
// after the last open; both are read after malloc_trim, so that freed
// memory the allocator keeps does not count.
//
// Run pinned to one core: taskset -c 2 build/bin/ClientSessionBench
#include "BenchMain.h"
#include "BenchMemory.h"
#include "VEXAClient.h"

#include "Instruments/InstrumentControllerManager.h"
#include "Mixer/MixerController.h"
#include "Session/SessionController.h"
#include "Support/PropertyValues.h"

#include "StateMap/StateMap.h"
#include "StateMap/TranslatorFactory.h"
#include "Undo/UndoManager.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <memory>


namespace {

constexpr int kChannels = 16;
constexpr int kWarmUpOpens = 8;
constexpr int kOpens = 200;

/// The client with its control layer (no windows) and a saved session of
/// kChannels channels, each with a Plexa in its first slot.
struct BenchClient
{
    BenchClient() : map(new StateMap(factory.get())), client(new VEXAClient(nullptr, nullptr, map.get(), &undo))
    {
        client->initPlugins();
        client->initControlLayer();
        client->captureInitialState();
        undo.clear();
        for (int c = 0; c < kChannels; ++c) {
            const QString id = client->instruments()->createInstrumentOfType("Plexa");
            client->mixerController()->addChannelForInstrument(id);
        }
        session = client->sessionController();
        if (session && session->saveSession(dir.filePath("Again.vns")))
            file = session->sessionFileName();
    }

    QTemporaryDir dir;
    qel::refptr<TranslatorFactory> factory{new TranslatorFactory};
    qel::refptr<StateMap> map;
    UndoManager undo;
    std::unique_ptr<VEXAClient> client;
    SessionController* session = nullptr;
    /// False, with the row skipped, when the session could not be saved.
    bool ready(benchmark::State& state) const
    {
        if (!file.isEmpty())
            return true;
        state.SkipWithError("not saved");
        return false;
    }

    /// Empty when the session could not be saved.
    QString file;
};

void BM_ClientOpenSessionAgain(benchmark::State& state)
{
    BenchClient bench;
    if (!bench.ready(state))
        return;
    VEXAClient* client = bench.client.get();
    SessionController* session = bench.session;
    const QString& file = bench.file;
    for (int i = 0; i < kWarmUpOpens; ++i)
        client->openSession(file);
    const double warm = benchmemory::trimmedResidentMb();
    for (auto _ : state)
        client->openSession(file);
    const double last = benchmemory::trimmedResidentMb();
    if (!session->loaded())
        state.SkipWithError("not loaded");
    state.counters["per_open_kb"] = (last - warm) * 1024.0 / double(state.iterations());
    state.counters["rss_mb"] = last;
    state.counters["instruments"] = double(client->instruments()->instruments().size());
}
BENCHMARK(BM_ClientOpenSessionAgain)->Unit(benchmark::kMillisecond)->Iterations(kOpens);

/// A user who opens a session, saves it as a new package and opens that, over
/// and over (the session file fuzz target's round): "per_round_kb" is the
/// resident memory growth per round (two opens and one save).
void BM_ClientOpenSaveAsAgain(benchmark::State& state)
{
    BenchClient bench;
    if (!bench.ready(state))
        return;
    VEXAClient* client = bench.client.get();
    SessionController* session = bench.session;
    const QString& file = bench.file;
    QTemporaryDir& dir = bench.dir;
    bool saved = true;
    auto round = [&] {
        client->openSession(file);
        QDir(dir.filePath("Copy.vnsp")).removeRecursively();
        saved = session->saveSession(dir.filePath("Copy.vns")) && saved;
        client->openSession(session->sessionFileName());
    };
    for (int i = 0; i < kWarmUpOpens; ++i)
        round();
    const double warm = benchmemory::trimmedResidentMb();
    for (auto _ : state)
        round();
    const double last = benchmemory::trimmedResidentMb();
    if (!saved || !session->loaded())
        state.SkipWithError("not saved or not loaded");
    state.counters["per_round_kb"] = (last - warm) * 1024.0 / double(state.iterations());
    state.counters["rss_mb"] = last;
}
BENCHMARK(BM_ClientOpenSaveAsAgain)->Unit(benchmark::kMillisecond)->Iterations(kOpens / 2);

} // namespace

int main(int argc, char** argv)
{
    // The recent list goes to a settings folder of the run's own.
    return benchmain::runInFoldersOfItsOwn(argc, argv, {"XDG_CONFIG_HOME"});
}
