// One idle tick of the client (VEXAClient::idle) at the load the program
// meets in use: 64 instrument channels whose meters move on every tick (a
// tone in each, one 512-frame block at 48 kHz rendered between ticks), 10
// background tasks running and reporting progress, and 3 keyboard
// controllers. The tick has 40 ms; it must stay under 4 ms on one core.
//
// Timed by the CPU time of the ticking thread alone (CLOCK_THREAD_CPUTIME_ID;
// the blocks between ticks and the tasks' own threads are not counted). Run
// pinned to one core so that the tasks compete with the tick as they would:
//   taskset -c 2 build/bin/ClientIdleBench
#include "ClientBenchRig.h"

#include "Mixer/MixerChannelController.h"
#include "Mixer/MixerController.h"
#include "Tasks/Task.h"
#include "Tasks/TaskManagerController.h"
#include "controller/MIDIKeyboardController.h"
#include "dsp/Mixer.h"
#include "dsp/VEXAConductor.h"
#include "VEXAPlaybackTest/MixerRig.h"

#include "StateMap/StateTranslator/MeterTranslator.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <ctime>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kChannels = 64;
constexpr int kTasks = 10;
constexpr int kKeyboards = 3; // "Default" and two devices'

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

/// Works until told to stop, moving its progress every millisecond, so
/// that every tick has progress to publish.
class ProgressTask : public Task
{
public:
    ProgressTask(qel::INode* parent, StateMap* map, const std::atomic<bool>* stop)
        : Task(parent, map, nullptr, "Working", false), m_stop(stop)
    {
    }
    void run() override
    {
        for (int step = 0; !m_stop->load(std::memory_order_relaxed); ++step) {
            setProgress(float(step % 1000) / 1000.0f);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        setOutcome(Outcome::Succeeded);
    }

private:
    const std::atomic<bool>* m_stop;
};

void BM_ClientIdleTick(benchmark::State& state)
{
    // The channels' DSPs and the tasks' stop flag outlive the client.
    std::vector<qel::refptr<vexaDSP>> tones;
    std::atomic<bool> stop{false};
    clientbench::ClientBenchRig bench;
    VEXAClient* const client = bench.client;
    StateMap* const map = bench.map.get();
    std::vector<qel::refptr<Property>> meters;
    for (int i = 0; i < kChannels; ++i) {
        const QString name = client->mixerController()->addChannel();
        MixerChannelController* channel = client->mixerController()->channel(name);
        if (!channel) {
            state.SkipWithError("a channel could not be made");
            return;
        }
        // Levels spread over the meter's range, so each moves differently.
        tones.emplace_back(new mixertest::ToneDSP(0.05f + 0.9f * float(i) / kChannels, 110.0f + 7.0f * float(i)));
        channel->engineChannel()->setSlotProcessor(mixertest::processorFor(tones.back().get(), client->conductor()).get(), 0);
        meters.push_back(map->property(channel->path() + "/VolumeLeft"));
    }
    for (int i = 1; i < kKeyboards; ++i) {
        const QString key = QStringLiteral("Keys%1").arg(i);
        client->setKeyboardController(
            key, new MIDIKeyboardController(client, QStringLiteral("MIDI Keyboard Controller for ") + key, map, true));
    }

    TaskManagerController* tasks = client->taskManager();
    for (int i = 0; i < kTasks; ++i)
        tasks->startTask(new ProgressTask(tasks->tasksNode(), map, &stop), 0);

    // Channels reach the audio side and the tasks start within a few ticks.
    for (int i = 0; i < 10; ++i) {
        bench.block();
        client->idle();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    // What the timed ticks see: meters that show a level, tasks at work.
    int lit = 0;
    for (const auto& meter : meters)
        if (auto* translator = qobject_cast<MeterTranslator*>(meter->translator()))
            lit += translator->value() > 0.0f ? 1 : 0;
    const int running = tasks->startedCount();

    double worst = 0.0;
    for (auto _ : state) {
        bench.block();
        const double start = threadCpuSeconds();
        client->idle();
        const double seconds = threadCpuSeconds() - start;
        state.SetIterationTime(seconds);
        worst = std::max(worst, seconds);
    }
    state.counters["channels"] = kChannels;
    state.counters["tasks"] = kTasks;
    state.counters["meters_lit"] = lit;
    state.counters["tasks_running"] = running;
    state.counters["keyboards"] = kKeyboards;
    state.counters["worst_ms"] = worst * 1e3;
    state.counters["budget_ms"] = 4.0;
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (sched_getaffinity(0, sizeof(cores), &cores) == 0)
        state.counters["cores"] = CPU_COUNT(&cores);

    stop.store(true);
    for (int i = 0; i < 200 && tasks->startedCount() > 0; ++i) {
        client->idle();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
BENCHMARK(BM_ClientIdleTick)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

} // namespace

int main(int argc, char** argv)
{
    // The task pool and the translators are Qt objects.
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
