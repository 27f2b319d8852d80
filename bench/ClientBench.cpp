// The client's audio callback at the size the program runs it: 16
// instrument channels (a tone DSP each) on the client's own mixer, the
// transport playing, at 48 kHz in 512-frame blocks on one thread, with the
// whole block order (conductor queue and block, input peak, song arranger
// with its clip lists and the mixer, block end). Reports how many times
// faster than real time one core renders it ("xRealTime") and the
// allocations and frees per block (every malloc, realloc and operator new,
// counted by TestSupport's allocation counter; must be 0).
#include "VEXAClient.h"
#include "dsp/VEXAConductor.h"
#include "VEXAPlaybackTest/FixedRateDevice.h"
#include "VEXAPlaybackTest/MixerRig.h"

#include "StateMap/StateMap.h"
#include "StateMap/TranslatorFactory.h"
#include "TestSupport/AllocationCounter.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 512;
constexpr int kInstruments = 16;

void BM_ClientProcess(benchmark::State& state)
{
    qel::refptr<TranslatorFactory> factory(new TranslatorFactory);
    qel::refptr<StateMap> map(new StateMap(factory.get()));
    auto* client = new VEXAClient(nullptr, nullptr, map.get(), nullptr);
    client->initControlLayer();
    qel::refptr<mixertest::FixedRateDevice> device(
        new mixertest::FixedRateDevice("Audio::Bench", kRate, kBlock, 2));
    std::vector<qel::refptr<vexaDSP>> dsps;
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
        std::vector<float> buffers[4];
        for (auto& buffer : buffers)
            buffer.assign(kBlock, 0.0f);
        float* inputs[2] = {buffers[0].data(), buffers[1].data()};
        float* outputs[2] = {buffers[2].data(), buffers[3].data()};
        const auto block = [&] { client->process(device.get(), 2, inputs, 2, outputs, kBlock); };
        client->conductor()->startPlayback(0.0f);
        // The first block prepares every channel; within 40 the gain ramps
        // from the routes' initial gains have landed.
        for (int i = 0; i < 40; ++i)
            block();
        const std::string uncounted = varnel::test::uncountedAllocationKinds();
        if (!uncounted.empty()) {
            state.SkipWithError(("the allocation counter misses: " + uncounted).c_str());
            delete client;
            return;
        }
        long allocations = 0;
        long frees = 0;
        for (auto _ : state) {
            varnel::test::CountAllocations audioThread;
            block();
            allocations += audioThread.count();
            frees += audioThread.frees();
        }
        benchmark::DoNotOptimize(outputs[0]);
        const double blocks = double(state.iterations());
        state.counters["xRealTime"] = benchmark::Counter(blocks * kBlock / kRate, benchmark::Counter::kIsRate);
        state.counters["allocations/block"] = double(allocations) / blocks;
        state.counters["frees/block"] = double(frees) / blocks;
        state.SetItemsProcessed(state.iterations() * kBlock);
    }
    delete client;
}
BENCHMARK(BM_ClientProcess)->Unit(benchmark::kMicrosecond);

} // namespace
BENCHMARK_MAIN();
