// Saving and opening a session of 64 instruments with 2 insert effects
// each, every DSP with fifty listed states, through the session node as the
// user does it (Save in place; Open, which first returns to the start-up
// state). Counters: the longest time the event loop waited during the
// operation ("gap_ms", between the progress steps that let it run, and
// before the first and after the last).
//
// Targets: save under 250 ms, open under 500 ms on one core, no gap above
// 100 ms. Run pinned to one core: taskset -c 2 build/bin/SessionBench
#include "ControllersTest/TestInstruments.h"

#include "Files/WritableLocations.h"
#include "Instruments/InstrumentControllerManager.h"
#include "Session/SessionController.h"
#include "Undo/UndoManager.h"
#include "dsp/VEXAConductor.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateNode.h"
#include "StateMap/TranslatorFactory.h"
#include "vexaDSPFactory/vexaDSPFactory.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtPlugin>

#include <algorithm>
#include <memory>

Q_IMPORT_PLUGIN(TestInstruments)

namespace {

constexpr int kChannels = 64;
constexpr int kEffectsPerChannel = 2;

/// Answers nothing; a bench session is never asked anything.
class SilentDialogs : public SessionDialogs
{
public:
    QString openFileName(const QString&, const QString&) override { return {}; }
    QString saveFileName(const QString&, const QString&, const QString&, bool*) override { return answer; }
    Answer warning(const QString&, const QString&, const QString&, const QString&, const QString&) override
    {
        return SecondButton;
    }
    void message(const QString&, const QString& text) override { qFatal("%s", qUtf8Printable(text)); }
    void activateMainWindow() override {}
    QString answer;
};

class BenchSession : public ClientSessionRole
{
public:
    BenchSession()
        : map(new StateMap(translators.get())), client(nullptr, "Client", map.get(), false),
          conductor(new VEXAConductor(&client, "Conductor", map.get(), true))
    {
        instruments = new InstrumentControllerManager(conductor.get(), dspFactory.get(), &undo, &client,
                                                      "Instruments", map.get());
        SessionController::Services services;
        services.client = this;
        services.dialogs = &dialogs;
        services.writableLocations = writable.get();
        session = new SessionController(&client, "Session", map.get(), &undo, nullptr, services);
        session->captureInitialState();
        for (int c = 0; c < kChannels * (1 + kEffectsPerChannel); ++c)
            instruments->createInstrumentOfType("TestManyStates");
        dialogs.answer = dir.filePath("Bench.vns");
        if (!session->onSaveSessionAs())
            qFatal("The bench session could not be saved");
        file = session->sessionFileName();
        QObject::connect(session.get(), &SessionController::progressChanged, [this] { step(); });
    }
    ~BenchSession() override
    {
        session = nullptr;
        instruments = nullptr;
    }
    void createDefaultInstrument() override {}

    /// Times one operation and the longest stretch without a progress step.
    template <typename Operation>
    void measure(benchmark::State& state, Operation operation)
    {
        double longest = 0.0;
        for (auto _ : state) {
            m_longestGapMs = 0.0;
            m_sinceStep.start();
            operation();
            step();
            longest = std::max(longest, m_longestGapMs);
        }
        state.counters["gap_ms"] = longest;
        state.counters["states"] = double(kChannels * (1 + kEffectsPerChannel) * 50);
        state.counters["file_kb"] = double(QFileInfo(file).size()) / 1024.0;
    }

    QTemporaryDir dir;
    qel::refptr<TranslatorFactory> translators{new TranslatorFactory};
    qel::refptr<StateMap> map;
    StateNode client;
    qel::refptr<VEXAConductor> conductor;
    qel::refptr<vexaDSPFactory> dspFactory{new vexaDSPFactory};
    UndoManager undo;
    qel::refptr<WritableLocations> writable{new WritableLocations};
    qel::refptr<InstrumentControllerManager> instruments;
    SilentDialogs dialogs;
    qel::refptr<SessionController> session;
    QString file;

private:
    void step()
    {
        m_longestGapMs = std::max(m_longestGapMs, m_sinceStep.nsecsElapsed() / 1e6);
        m_sinceStep.restart();
    }
    QElapsedTimer m_sinceStep;
    double m_longestGapMs = 0.0;
};

std::unique_ptr<BenchSession> g_bench;

BenchSession& bench()
{
    if (!g_bench)
        g_bench = std::make_unique<BenchSession>();
    return *g_bench;
}

void BM_SaveSession(benchmark::State& state)
{
    BenchSession& b = bench();
    b.measure(state, [&] {
        if (!b.session->saveSession(b.file))
            state.SkipWithError("not saved");
    });
}
BENCHMARK(BM_SaveSession)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_OpenSession(benchmark::State& state)
{
    BenchSession& b = bench();
    b.measure(state, [&] { b.session->openSession(b.file); });
    if (!b.session->loaded())
        state.SkipWithError("not loaded");
}
BENCHMARK(BM_OpenSession)->Unit(benchmark::kMillisecond)->MinTime(1.0);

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
    g_bench.reset();
    return 0;
}
