// Patch processing: a MIDI processor with a tone source and six gains and
// filters nested under it, 256-frame blocks with a note on and off in each.
// Reports microseconds per block and the allocations made on the processing
// thread while processing (counted by the operator new below; must be 0),
// and how many blocks pass from an insert until the new part runs.

#include "../dsp-engine/tests/K7PatchTestParts.h"

#include "K7Engine/K7StreamManager.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {

thread_local bool t_counting = false;
std::atomic<long> g_allocations{0};

void* allocate(std::size_t size)
{
    if (t_counting)
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

} // namespace

void* operator new(std::size_t size)
{
    return allocate(size);
}
void* operator new[](std::size_t size)
{
    return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    if (t_counting)
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    if (t_counting)
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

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
            patch->insertPart(patch->partCount(), doc.c_str(), int(doc.size()), false);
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

    // The hook sees allocations made on this thread, in the libraries too.
    g_allocations = 0;
    t_counting = true;
    delete new std::string(64, 'x');
    t_counting = false;
    if (g_allocations.load() == 0) {
        state.SkipWithError("the allocation hook is not in place");
        return;
    }

    g_allocations = 0;
    int note = 0;
    for (auto _ : state) {
        t_counting = true;
        bench.block(48 + (note++ & 31));
        t_counting = false;
        benchmark::DoNotOptimize(bench.device[0][kBlock - 1]);
    }
    state.counters["allocations"] = double(g_allocations.load());

    // Hand-over latency: blocks until an inserted part has run.
    const std::string doc = k7test::partDocument("TestGain");
    bench.patch->insertPart(bench.patch->partCount(), doc.c_str(), int(doc.size()), false);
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
