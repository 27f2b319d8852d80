// Patch processing: a MIDI processor with a tone source and six gains and
// filters nested under it, 256-frame blocks with a note on and off in each.
// Reports microseconds per block, the allocations made on the processing
// thread while processing (malloc, realloc and every operator new, counted
// by TestSupport's allocation counter; must be 0), and how many blocks pass
// from an insert until the new part runs.

#include "K7Engine/K7StreamManager.h"

#include "K7EngineTest/K7PatchTestParts.h"

#include "TestSupport/AllocationCounter.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kBlock = 256;

struct Bench
{
    Bench()
    {
        k7test::registerTestParts();
        info.setSampleRate(48000.0f);
        info.setBlockSize(kBlock);
        streams.prepare(kBlock, 2, 0);
        for (int c = 0; c < 2; ++c) {
            device[c].assign(kBlock, 0.0f);
            devicePointers[c] = device[c].data();
        }
        for (int c = 0; c < 8; ++c) {
            work[c].assign(kBlock, 0.0f);
            workPointers[c] = work[c].data();
        }
        patch = std::make_unique<K7Patch>(nullptr, &info, nullptr, nullptr, &streams);
        patch->prepare(&info);
        for (const char* type : {"TestMidi", "TestTone", "TestGain", "TestFilter", "TestGain",
                                 "TestFilter", "TestGain", "TestFilter"}) {
            const std::string doc = k7test::partDocument(type);
            patch->insertPart(patch->partCount(), doc.c_str(), int(doc.size()), K7PartAssignments::Keep);
        }
    }

    void block(int note)
    {
        const uint8_t on[3] = {0x90, uint8_t(note), 100};
        const uint8_t off[3] = {0x80, uint8_t(note), 0};
        patch->receiveMidi(on);
        streams.beginBlock(devicePointers, kBlock, 0);
        unsigned flags = 0;
        patch->process(workPointers, workPointers, kBlock, &flags, 0);
        streams.endBlock(kBlock, 0);
        patch->receiveMidi(off);
    }

    qvStreamInfo info;
    K7StreamManager streams;
    std::vector<float> device[2];
    float* devicePointers[2] = {};
    std::vector<float> work[8];
    float* workPointers[8] = {};
    std::unique_ptr<K7Patch> patch;
};

void BM_PatchBlock(benchmark::State& state)
{
    Bench bench;
    // The first blocks take the list and finish the fade-ins.
    for (int i = 0; i < 16; ++i)
        bench.block(60);
    bench.patch->idle();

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
        benchmark::DoNotOptimize(bench.device[0][kBlock - 1]);
    }
    state.counters["allocations"] = double(allocations);

    // Hand-over latency: blocks until an inserted part has run.
    const std::string doc = k7test::partDocument("TestGain");
    bench.patch->insertPart(bench.patch->partCount(), doc.c_str(), int(doc.size()), K7PartAssignments::Keep);
    auto* added = dynamic_cast<k7test::TestPart*>(bench.patch->partModule(bench.patch->partCount() - 1));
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
