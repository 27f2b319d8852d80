// Patch processing: a MIDI processor with a tone source and six gains and
// filters nested under it, 256-frame blocks with a note on and off in each.
// Reports microseconds per block, the allocations made on the processing
// thread while processing (malloc, realloc and every operator new, counted
// by TestSupport's allocation counter; must be 0), and how many blocks pass
// from an insert until the new part runs.

#include "K7EngineTest/K7PatchRig.h"

#include "TestSupport/AllocationCounter.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

constexpr int kBlock = 256;

struct Bench
{
    Bench() : rig(48000.0f, kBlock)
    {
        for (const char* type : {"TestMidi", "TestTone", "TestGain", "TestFilter", "TestGain",
                                 "TestFilter", "TestGain", "TestFilter"})
            rig.add(type);
    }

    void block(int note)
    {
        rig.midi(0x90, uint8_t(note), 100);
        rig.process();
        rig.midi(0x80, uint8_t(note), 0);
    }

    k7test::PatchRig rig;
};

void BM_PatchBlock(benchmark::State& state)
{
    Bench bench;
    // The first blocks take the list and finish the fade-ins.
    for (int i = 0; i < 16; ++i)
        bench.block(60);
    bench.rig.patch->idle();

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
            allocations += counted.count();
        }
        benchmark::DoNotOptimize(bench.rig.device[0][kBlock - 1]);
    }
    state.counters["allocations"] = double(allocations);

    // Hand-over latency: blocks until an inserted part has run.
    bench.rig.add("TestGain");
    auto* added = bench.rig.part(bench.rig.patch->partCount() - 1);
    int blocks = 0;
    while (added && added->blocks() == 0 && blocks < 100) {
        bench.block(60);
        ++blocks;
    }
    state.counters["handover_blocks"] = blocks;
}
BENCHMARK(BM_PatchBlock)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
