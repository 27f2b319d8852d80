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

#include <fstream>
#include <malloc.h>
#include <unistd.h>

namespace {

constexpr int kChannels = 16;
constexpr int kWarmUpOpens = 8;
constexpr int kOpens = 200;

/// Resident memory of the process now, in MB, after the allocator has
/// handed back what it can.
double residentMb()
{
    malloc_trim(0);
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void BM_ClientOpenSessionAgain(benchmark::State& state)
{
    QTemporaryDir dir;
    qel::refptr<TranslatorFactory> factory(new TranslatorFactory);
    qel::refptr<StateMap> map(new StateMap(factory.get()));
    UndoManager undo;
    auto* client = new VEXAClient(nullptr, nullptr, map.get(), &undo);
    client->initPlugins();
    client->initControlLayer();
    client->captureInitialState();
    undo.clear();
    for (int c = 0; c < kChannels; ++c) {
        const QString id = client->instruments()->createInstrumentOfType("Plexa");
        client->mixerController()->addChannelForInstrument(id);
    }
    SessionController* session = client->sessionController();
    if (!session || !session->saveSession(dir.filePath("Again.vns"))) {
        state.SkipWithError("not saved");
        delete client;
        return;
    }
    const QString file = session->sessionFileName();
    for (int i = 0; i < kWarmUpOpens; ++i)
        client->openSession(file);
    const double warm = residentMb();
    for (auto _ : state)
        client->openSession(file);
    const double last = residentMb();
    if (!session->loaded())
        state.SkipWithError("not loaded");
    state.counters["per_open_kb"] = (last - warm) * 1024.0 / double(state.iterations());
    state.counters["rss_mb"] = last;
    state.counters["instruments"] = double(client->instruments()->instruments().size());
    delete client;
}
BENCHMARK(BM_ClientOpenSessionAgain)->Unit(benchmark::kMillisecond)->Iterations(kOpens);

/// A user who opens a session, saves it as a new package and opens that, over
/// and over (the session file fuzz target's round): "per_round_kb" is the
/// resident memory growth per round (two opens and one save).
void BM_ClientOpenSaveAsAgain(benchmark::State& state)
{
    QTemporaryDir dir;
    qel::refptr<TranslatorFactory> factory(new TranslatorFactory);
    qel::refptr<StateMap> map(new StateMap(factory.get()));
    UndoManager undo;
    auto* client = new VEXAClient(nullptr, nullptr, map.get(), &undo);
    client->initPlugins();
    client->initControlLayer();
    client->captureInitialState();
    undo.clear();
    for (int c = 0; c < kChannels; ++c) {
        const QString id = client->instruments()->createInstrumentOfType("Plexa");
        client->mixerController()->addChannelForInstrument(id);
    }
    SessionController* session = client->sessionController();
    if (!session || !session->saveSession(dir.filePath("Again.vns"))) {
        state.SkipWithError("not saved");
        delete client;
        return;
    }
    const QString file = session->sessionFileName();
    bool saved = true;
    auto round = [&] {
        client->openSession(file);
        QDir(dir.filePath("Copy.vnsp")).removeRecursively();
        saved = session->saveSession(dir.filePath("Copy.vns")) && saved;
        client->openSession(session->sessionFileName());
    };
    for (int i = 0; i < kWarmUpOpens; ++i)
        round();
    const double warm = residentMb();
    for (auto _ : state)
        round();
    const double last = residentMb();
    if (!saved || !session->loaded())
        state.SkipWithError("not saved or not loaded");
    state.counters["per_round_kb"] = (last - warm) * 1024.0 / double(state.iterations());
    state.counters["rss_mb"] = last;
    delete client;
}
BENCHMARK(BM_ClientOpenSaveAsAgain)->Unit(benchmark::kMillisecond)->Iterations(kOpens / 2);

} // namespace

int main(int argc, char** argv)
{
    // The recent list goes to a settings folder of the run's own.
    QTemporaryDir settings;
    qputenv("XDG_CONFIG_HOME", settings.path().toUtf8());
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
