// The Plexa DSP object's block cost at 48 kHz in 512-frame blocks on one
// thread: idle (no voice, no MIDI: it should cost what writing the silence
// costs, shown by the baseline that only clears two channels), and with 16
// voices of a square source at a quarter of the rate, which measures the
// render loop, the gain ramp and the DC blocker without any oscillator.
// Reports the allocations and frees per block (must be 0).
#include "PlexaDSP.h"

#include "QVPlexa.h"

#include "K7Engine/qvStreamInfo.h"

#include "TestSupport/AllocationCounter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 512;

void addConstant(QVPlexaVoice&, float* mix, int frames, void*)
{
    for (int i = 0; i < 2 * frames; ++i)
        mix[i] += (i & 2) ? 0.01f : -0.01f;
}

/// A DSP prepared for the bench's rate and block size.
struct PreparedDSP
{
    PreparedDSP()
    {
        stream.setSampleRate(float(kRate));
        stream.setBlockSize(kBlock);
        dsp = new PlexaDSP(nullptr, "DSP", nullptr, "Plexa", &stream);
        dsp->prepare(&stream);
    }
    qvStreamInfo stream;
    qel::refptr<PlexaDSP> dsp;
};

void runBlocks(benchmark::State& state, PlexaDSP& dsp)
{
    std::vector<float> left(kBlock), right(kBlock);
    float* out[2] = {left.data(), right.data()};
    long allocations = 0;
    long frees = 0;
    for (auto _ : state) {
        varnel::test::CountAllocations count;
        unsigned flags = 0;
        dsp.process(0, nullptr, 2, out, kBlock, &flags, 0);
        allocations += count.count();
        frees += count.frees();
        benchmark::DoNotOptimize(left.data());
    }
    state.counters["allocsPerBlock"] = double(allocations) / double(state.iterations());
    state.counters["freesPerBlock"] = double(frees) / double(state.iterations());
    state.counters["xRealTime"] =
        benchmark::Counter(double(kBlock) / kRate, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ClearTwoChannels(benchmark::State& state)
{
    std::vector<float> left(kBlock), right(kBlock);
    for (auto _ : state) {
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
    }
    state.counters["xRealTime"] =
        benchmark::Counter(double(kBlock) / kRate, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ClearTwoChannels);

void BM_PlexaIdle(benchmark::State& state)
{
    PreparedDSP prepared;
    runBlocks(state, *prepared.dsp);
}
BENCHMARK(BM_PlexaIdle);

void BM_PlexaSixteenVoices(benchmark::State& state)
{
    PreparedDSP prepared;
    for (int v = 0; v < 16; ++v) {
        if (QVPlexaVoice* voice = prepared.dsp->engine().activateVoice(0, 48 + v))
            voice->render = &addConstant;
    }
    runBlocks(state, *prepared.dsp);
}
BENCHMARK(BM_PlexaSixteenVoices);

} // namespace

BENCHMARK_MAIN();
