// The client's audio callback at the size the program runs it: 16
// instrument channels (a tone DSP each) on the client's own mixer, the
// transport playing, at 48 kHz in 512-frame blocks on one thread, with the
// whole block order (conductor queue and block, input peak, song arranger
// with its clip lists and the mixer, block end). Reports how many times
// faster than real time one core renders it ("xRealTime") and the
// allocations and frees per block (every malloc, realloc and operator new,
// counted by TestSupport's allocation counter; must be 0).
#include "ClientBenchRig.h"

#include "dsp/VEXAConductor.h"
#include "VEXAPlaybackTest/MixerRig.h"

#include "TestSupport/AllocationCounter.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using clientbench::kBlock;
using clientbench::kRate;
constexpr int kInstruments = 16;

void BM_ClientProcess(benchmark::State& state)
{
    std::vector<qel::refptr<vexaDSP>> dsps;
    clientbench::ClientBenchRig bench;
    VEXAClient* const client = bench.client;
    {
        mixertest::MixerRig rig(client->conductor(), 1, client->mixer());
        for (int i = 0; i < kInstruments; ++i) {
            const std::string name = "Instrument" + std::to_string(i + 1);
            mixertest::MixerRig::Strip& strip = rig.add(name, MixerChannelType::Instrument, 7);
            dsps.emplace_back(new mixertest::ToneDSP(0.05f, 110.0f + 17.0f * float(i)));
            rig.putDSP(name, dsps.back().get(), 0);
            strip.pan = float(i % 9) / 8.0f;
            strip.sendLevels[0] = 0.2f;
            mixertest::MixerRig::updateGains(strip);
        }
        client->conductor()->startPlayback(0.0f);
        // The first block prepares every channel; within 40 the gain ramps
        // from the routes' initial gains have landed.
        for (int i = 0; i < 40; ++i)
            bench.block();
        const std::string uncounted = varnel::test::uncountedAllocationKinds();
        if (!uncounted.empty()) {
            state.SkipWithError(("the allocation counter misses: " + uncounted).c_str());
            return;
        }
        long allocations = 0;
        long frees = 0;
        for (auto _ : state) {
            varnel::test::CountAllocations audioThread;
            bench.block();
            allocations += audioThread.count();
            frees += audioThread.frees();
        }
        benchmark::DoNotOptimize(bench.outputs[0]);
        const double blocks = double(state.iterations());
        state.counters["xRealTime"] = benchmark::Counter(blocks * kBlock / kRate, benchmark::Counter::kIsRate);
        state.counters["allocations/block"] = double(allocations) / blocks;
        state.counters["frees/block"] = double(frees) / blocks;
        state.SetItemsProcessed(state.iterations() * kBlock);
    }
}
BENCHMARK(BM_ClientProcess)->Unit(benchmark::kMicrosecond);

} // namespace
BENCHMARK_MAIN();
