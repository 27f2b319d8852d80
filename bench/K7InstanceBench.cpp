// An engine instance with four patches of eight parts each (a MIDI
// processor with a tone source and six gains and filters nested under it),
// 256-frame blocks with a note on and off in each. Reports microseconds per
// block and the allocations made on the processing thread while processing
// (malloc, realloc and every operator new, counted by TestSupport's
// allocation counter; must be 0).

#include "K7EngineTest/K7PatchTestParts.h"

#include "K7Instance/K7Instance.h"
#include "K7Engine/K7Patch.h"

#include "TestSupport/AllocationCounter.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kBlock = 256;
constexpr int kPatches = 4;

struct InstanceBench
{
    InstanceBench()
    {
        k7test::registerTestParts();
        info.setSampleRate(48000.0f);
        info.setBlockSize(kBlock);
        info.setOutputChannels(2);
        instance = std::make_unique<K7Instance>(nullptr, &info);
        instance->prepare(&info);
        for (int c = 0; c < 2; ++c) {
            device[c].assign(kBlock, 0.0f);
            pointers[c] = device[c].data();
        }
        std::string doc = "<K7Patch><K7Part Type=\"TestMidi\" Children=\"7\"/>";
        for (const char* type : {"TestTone", "TestGain", "TestFilter", "TestGain", "TestFilter", "TestGain",
                                 "TestFilter"})
            doc += k7test::partDocument(type);
        doc += "</K7Patch>";
        for (int slot = 0; slot < kPatches; ++slot) {
            K7Patch* patch = instance->createPatch(doc.c_str(), int(doc.size()));
            instance->setPatchAt(slot, patch, K7SlotMixer::Fresh, K7Removal::Now);
        }
    }

    void block(int note)
    {
        const uint8_t on[3] = {0x90, uint8_t(note), 100};
        const uint8_t off[3] = {0x80, uint8_t(note), 0};
        instance->receiveMidi(on);
        unsigned flags = 0;
        instance->process(pointers, pointers, kBlock, &flags, 0);
        instance->receiveMidi(off);
    }

    qvStreamInfo info;
    std::unique_ptr<K7Instance> instance;
    std::vector<float> device[2];
    float* pointers[2] = {};
};

void BM_InstanceBlock(benchmark::State& state)
{
    InstanceBench bench;
    // The first blocks take the lists and finish the fade-ins.
    for (int i = 0; i < 16; ++i)
        bench.block(60);
    bench.instance->idle();
    if (bench.instance->activeCount() != kPatches || bench.instance->patchAt(0)->partCount() != 8) {
        state.SkipWithError("the instance was not built as planned");
        return;
    }

    // The counter must see allocations made on this thread, in the libraries
    // too, before its zero means anything.
    const std::string uncounted = varnel::test::uncountedAllocationKinds();
    if (!uncounted.empty()) {
        state.SkipWithError(("the allocation counter misses: " + uncounted).c_str());
        return;
    }

    long allocations = 0;
    int note = 0;
    for (auto _ : state) {
        {
            varnel::test::CountAllocations counted;
            bench.block(48 + (note++ & 31));
            allocations += counted.count() + counted.frees();
        }
        benchmark::DoNotOptimize(bench.device[0][kBlock - 1]);
    }
    state.counters["allocations"] = double(allocations);
    state.counters["patches"] = kPatches;
}
BENCHMARK(BM_InstanceBlock)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
