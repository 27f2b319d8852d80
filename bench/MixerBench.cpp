// The mixer at the size of a full session: 32 instrument channels (a tone
// DSP each, through its own event sequencer, then two insert effects) with
// two sends each into the AUX channel, the AUX and the Master channel with
// two insert effects each, and the Out channel, wired as the mixer node
// wires them, at 48 kHz in 512-frame blocks on one thread. Reports how many
// times faster than real time one core renders it ("xRealTime"; target at
// least 50) and the allocations and frees the audio thread makes per block
// (malloc, realloc and every operator new, counted by TestSupport's
// allocation counter; must be 0).
#include "dsp/VEXAConductor.h"
#include "VEXAPlaybackTest/FixedRateDevice.h"
#include "VEXAPlaybackTest/MixerRig.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateNode.h"
#include "StateMap/TranslatorFactory.h"

#include "TestSupport/AllocationCounter.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 512;
constexpr int kInstruments = 32;
constexpr int kInserts = 2;

/// Fills slots 1 .. kInserts of a channel with gentle gain stages.
void addInserts(mixertest::MixerRig& rig, const std::string& channel,
                std::vector<qel::refptr<mixertest::InsertDSP>>& keep)
{
    for (int slot = 1; slot <= kInserts; ++slot) {
        keep.emplace_back(new mixertest::InsertDSP(0.95f, 0.0f));
        rig.putDSP(channel, keep.back().get(), unsigned(slot));
    }
}

void BM_MixerSession(benchmark::State& state)
{
    qel::refptr<TranslatorFactory> factory(new TranslatorFactory);
    qel::refptr<StateMap> map(new StateMap(factory.get()));
    StateNode client(nullptr, "Client", map.get(), false);
    qel::refptr<VEXAConductor> conductor(new VEXAConductor(&client, "Conductor", map.get(), true));
    qel::refptr<mixertest::FixedRateDevice> device(
        new mixertest::FixedRateDevice("Audio::Bench", kRate, kBlock));

    std::vector<qel::refptr<vexaDSP>> dsps;
    std::vector<qel::refptr<mixertest::InsertDSP>> inserts;
    {
        mixertest::MixerRig rig(conductor.get(), 1);
        for (int i = 0; i < kInstruments; ++i) {
            const std::string name = "Instrument" + std::to_string(i + 1);
            mixertest::MixerRig::Strip& strip =
                rig.add(name, MixerChannelType::Instrument, 1 + kInserts);
            dsps.emplace_back(new mixertest::ToneDSP(0.05f, 110.0f + 17.0f * float(i)));
            rig.putDSP(name, dsps.back().get(), 0);
            addInserts(rig, name, inserts);
            strip.pan = float(i % 9) / 8.0f;
            strip.sendLevels[0] = 0.2f;
            mixertest::MixerRig::updateGains(strip);
        }
        // Slot 0 stays free, as for a reverb the content would put there.
        addInserts(rig, "AUX1", inserts);
        addInserts(rig, "Master", inserts);

        const auto block = [&] {
            conductor->runAudioQueue();
            conductor->beginBlock(device.get(), 0, 2, kBlock);
            rig.renderInBlock(kBlock);
            conductor->endBlock(kBlock);
        };
        // The first block prepares every channel; within 40 the gain ramps
        // from the routes' initial gains have landed.
        for (int i = 0; i < 40; ++i)
            block();
        const std::string uncounted = varnel::test::uncountedAllocationKinds();
        if (!uncounted.empty()) {
            state.SkipWithError(("the allocation counter misses: " + uncounted).c_str());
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
        benchmark::DoNotOptimize(rig.deviceOut[0].data());
        const double blocks = double(state.iterations());
        state.counters["xRealTime"] =
            benchmark::Counter(blocks * kBlock / kRate, benchmark::Counter::kIsRate);
        state.counters["allocations/block"] = double(allocations) / blocks;
        state.counters["frees/block"] = double(frees) / blocks;
        state.SetItemsProcessed(state.iterations() * kBlock);
    }
    conductor->clearQueues();
}
BENCHMARK(BM_MixerSession)->Unit(benchmark::kMicrosecond);

} // namespace
BENCHMARK_MAIN();
