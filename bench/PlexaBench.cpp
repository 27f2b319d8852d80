// The Plexa DSP object's block cost at 48 kHz in 512-frame blocks on one
// thread: idle (no voice, no MIDI: it should cost what writing the silence
// costs, shown by the baseline that only clears two channels), and with 16
// voices of a square source at a quarter of the rate, which measures the
// render loop, the gain ramp and the DC blocker without any oscillator.
// Reports the allocations and frees per block (must be 0).
//
// And one voice's control tick (every 32 frames): LFO 3, the three
// envelopes, the glide and 16 routes, one of each kind of operation (plain,
// scaled, the functions with their sines, exponentials and logarithms, the
// stateful ramps, lags and holds, a gain route). 32 voices tick 48000
// times a second at 48 kHz: their share of one core is 48000 × "perTick"
// (0.2 us per tick would be 1 %).
#include "PlexaDSP.h"

#include "PlexaModRoute.h"
#include "QVPlexa.h"
#include "QVPlexaContent.h"
#include "QVPlexaElement.h"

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

void BM_PlexaControlTick(benchmark::State& state)
{
    QVPlexaContent content;
    content.prepareBuffers(kBlock);
    QVPlexa engine(&content, 1);
    engine.setSampleRate(float(kRate), kBlock);
    QVPlexaElement& element = engine.element(1);
    element.setParameter(QVPlexaElement::ElementType, 5.5f / 15.9f);
    // Long envelope stages: the tick stays in its attacks.
    element.setParameter(QVPlexaElement::Attack, 1.0f);
    element.setParameter(QVPlexaElement::FilterAttack, 1.0f);
    element.setParameter(90, 1.0f);

    using namespace PlexaRoute;
    struct Row
    {
        int source;
        int mod;
        float a;
        int destination;
    };
    const Row rows[QVPlexaElement::RouteRowCount] = {
        {Velocity, None, 0.0f, DestPitch},          {Lfo3, ModWheel, 0.5f, Cutoff},
        {Key, Multiply, 0.3f, OscillatorA},         {ModEnvelope, Drive, 0.5f, OscillatorB},
        {Lfo1, Sine, 0.4f, Resonance},              {Velocity, Exp, 0.2f, Pan},
        {AmpEnvelope, 39, 0.1f, Cutoff},            {Random, Quantise1, 0.5f, DestPitch},
        {Lfo2, SampleHold, -0.6f, OscillatorA},     {Constant, Drift, -0.4f, Lfo3Rate},
        {Velocity, SineAmp, 0.1f, Pan},             {Key, SineFreq, 0.0f, Lfo3Depth},
        {Constant, LinearRamp, -0.3f, Envelope1Rate}, {FilterEnvelope, 49, 0.4f, Cutoff},
        {Velocity, LogLag, 0.0f, OscillatorB},      {ModWheel, None, 0.0f, Amplitude},
    };
    for (int r = 0; r < QVPlexaElement::RouteRowCount; ++r) {
        const int base = QVPlexaElement::FirstRouteParameter + 5 * r;
        element.setParameter(base + QVPlexaElement::RouteSource, (float(rows[r].source) + 0.5f) / 71.9f);
        element.setParameter(base + QVPlexaElement::RouteMod, (float(rows[r].mod) + 0.5f) / 71.9f);
        element.setParameter(base + QVPlexaElement::RouteParam, 0.5f * (rows[r].a + 1.0f));
        element.setParameter(base + QVPlexaElement::RouteDest, (float(rows[r].destination) + 0.5f) / 15.9f);
        element.setParameter(base + QVPlexaElement::RouteDepth, 0.7f);
    }

    QVPlexaVoice& voice = engine.voice(0);
    voice.clear();
    voice.element = &element;
    voice.velocity = 0.6f;
    voice.key = 0.1f;
    voice.random = -0.3f;
    voice.lfoBuffer = engine.controlBuffer();
    voice.lfoBufferSize = engine.controlBufferSize();
    voice.lfo3.start(0.1f, int(PlexaLfo::Wave::Sine), 0.0f, engine.random());
    voice.lfo3Rate = 0.002f;
    voice.ampEnvelope.peak = 1.0f;
    voice.filterEnvelope.peak = 1.0f;
    voice.envelopeStage(QVPlexaVoice::ModEnvelope, 0);
    voice.envelopeStage(QVPlexaVoice::FilterEnvelope, QVPlexaVoice::Attack);
    voice.envelopeStage(QVPlexaVoice::AmpEnvelope, QVPlexaVoice::Attack);
    engine.bindRoutes(voice, element);
    K7Rand15& random = engine.random();

    long allocations = 0;
    for (auto _ : state) {
        varnel::test::CountAllocations count;
        // A block's worth of ticks, reading the block's patch-LFO pairs.
        voice.lfoRead = 0;
        for (int tick = 0; tick < kBlock / 32; ++tick)
            voice.updateModulation(random);
        allocations += count.count() + count.frees();
        benchmark::DoNotOptimize(voice.modulation);
    }
    const double ticks = double(state.iterations()) * (kBlock / 32);
    state.counters["allocsPerTick"] = double(allocations) / ticks;
    // Seconds per tick.
    state.counters["perTick"] = benchmark::Counter(ticks, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PlexaControlTick);

} // namespace

BENCHMARK_MAIN();
