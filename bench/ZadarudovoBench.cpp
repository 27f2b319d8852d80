// The Zadarudovo plug-in's DSPs on the audio thread, made by the loaded
// plug-in file through the program's factory.
//
// BM_AudioPlayback: one block of an audio instrument at 48 kHz, 512 frames:
// two clips hand over their audio (one the whole block, one 256 frames from
// frame 128), then the instrument plays it, in one segment or split at two
// events. Reports the real-time factor ("xRealTime": seconds of audio per
// second on one core; target 1000 or more) and the allocations per block,
// which must be 0 (malloc, realloc and every operator new, counted by
// TestSupport's counter).
#include "BenchTarget.h"

#include "vexaDSPFactory/vexaDSPFactory.h"

#include "vexaDSPAPI/vexaDSP.h"

#include "K7Engine/qvStreamInfo.h"
#include "StateMap/StateMap.h"
#include "StateMap/StateNode.h"
#include "StateMap/TranslatorFactory.h"
#include "TestSupport/AllocationCounter.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <string>
#include <vector>

namespace {

constexpr float kRate = 48000.0f;
constexpr int kBlock = 512;

/// The plug-in file alone in a plug-in folder of its own, loaded.
struct LoadedPlugin
{
    LoadedPlugin()
    {
        const QString built = QString::fromUtf8(ZADARUDOVO_PLUGIN);
        loaded = QFile::copy(built, folder.filePath(QFileInfo(built).fileName()))
                 && factory->addPluginPath(folder.path());
    }

    QTemporaryDir folder;
    qel::refptr<vexaDSPFactory> factory{new vexaDSPFactory};
    bool loaded = false;
};

void BM_AudioPlayback(benchmark::State& state)
{
    const bool split = state.range(0) != 0;
    LoadedPlugin plugin;
    if (!plugin.loaded) {
        state.SkipWithError("Zadarudovo.plugin did not load");
        return;
    }
    qel::refptr<TranslatorFactory> translators(new TranslatorFactory);
    qel::refptr<StateMap> map(new StateMap(translators.get()));
    StateNode instrument(nullptr, "Audio1", map.get(), false);
    qvStreamInfo info;
    info.setSampleRate(kRate);
    info.setBlockSize(kBlock);
    qel::refptr<vexaDSP> dsp(plugin.factory->createDSP(&instrument, "DSP", map.get(), "AudioPlayback", &info));
    if (!dsp || !dsp->prepare(&info)) {
        state.SkipWithError("no AudioPlayback DSP");
        return;
    }
    const std::string uncounted = varnel::test::uncountedAllocationKinds();
    if (!uncounted.empty()) {
        state.SkipWithError(("the allocation counter misses: " + uncounted).c_str());
        return;
    }

    std::vector<float> clipA(2 * kBlock, 0.25f), clipB(2 * kBlock, -0.125f);
    std::vector<float> left(kBlock), right(kBlock);
    float* a[2] = {clipA.data(), clipA.data() + kBlock};
    float* b[2] = {clipB.data(), clipB.data() + kBlock};
    int clipFlags = 0;
    unsigned flags = 0;
    long allocations = 0;
    for (auto _ : state) {
        varnel::test::CountAllocations audioThread;
        dsp->addAudio(2, a, kBlock, &clipFlags, 0);
        dsp->addAudio(2, b, 256, &clipFlags, 128);
        if (split) {
            // Events at frames 100 and 300.
            const int bounds[4] = {0, 100, 300, kBlock};
            for (int s = 0; s < 3; ++s) {
                float* out[2] = {left.data() + bounds[s], right.data() + bounds[s]};
                dsp->process(0, nullptr, 2, out, bounds[s + 1] - bounds[s], &flags, bounds[s]);
            }
        } else {
            float* out[2] = {left.data(), right.data()};
            dsp->process(0, nullptr, 2, out, kBlock, &flags, 0);
        }
        allocations += audioThread.count();
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        benchmark::ClobberMemory();
    }
    const double blocks = double(state.iterations());
    state.counters["xRealTime"] = benchmark::Counter(blocks * kBlock / double(kRate), benchmark::Counter::kIsRate);
    state.counters["allocations/block"] = blocks > 0 ? double(allocations) / blocks : 0.0;
    benchtarget::setTarget(state, "xRealTime >= 1000, 0 allocations/block");
    dsp.reset();
}
BENCHMARK(BM_AudioPlayback)->ArgName("split")->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

} // namespace
BENCHMARK_MAIN();
