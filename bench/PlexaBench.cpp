// The Plexa DSP object's block cost at 48 kHz in 512-frame blocks on one
// thread: idle (no voice, no MIDI: it should cost what writing the silence
// costs, shown by the baseline that only clears two channels), with 16
// voices of a square source at a quarter of the rate (the render loop, the
// gain ramp and the DC blocker without any oscillator), and with a
// factory-like patch: 16 notes on two elements, an analog one through its
// ladder filter and an FM one, each with its filter and amplitude envelopes
// and two modulation routes (32 voices). "xRealTime" must stay at 50 or
// more. Reports the allocations and frees per block (must be 0).
//
// Each renderer alone: one voice of each oscillator kind (drawbar and
// wavetable over the test data) rendered through the engine, per
// voice-frame (the engine's share of a one-voice block is in it).
//
// The note-on burst: a 16-note chord on the two-element patch through
// QVPlexa::midi (allocation, voice start, route binding), per chord.
//
// And one voice's control tick (every 32 frames): LFO 3, the three
// envelopes, the glide and 16 routes, one of each kind of operation (plain,
// scaled, the functions with their sines, exponentials and logarithms, the
// stateful ramps, lags and holds, a gain route). 32 voices tick 48000
// times a second at 48 kHz: their share of one core is 48000 × "perTick"
// (0.2 us per tick would be 1 %).
#include "PlexaDSP.h"

#include "PlexaPlayRig.h"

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

/// Element `group` as an analog voice through its ladder (group 1) or an
/// FM voice (group 2), each with its filter envelope and two routes.
void setUpFactoryElement(QVPlexa& engine, int group)
{
    using plexatest::setting;
    const bool analog = group == 1;
    auto set = [&](int index, float value) { engine.setParameter(group, index, value); };
    set(QVPlexaElement::Mute, 0.0f);
    set(QVPlexaElement::ElementType, setting(analog ? 5 : 4, 15.9f));
    if (analog) {
        set(QVPlexaElement::FirstKindSlot + 0, 1.0f);   // the ladder
        set(QVPlexaElement::FirstKindSlot + 2, 0.0f);   // a saw slave
        set(QVPlexaElement::FirstKindSlot + 4, 0.7f);   // its level
        set(QVPlexaElement::FirstKindSlot + 16, 0.0f);  // no second slave
        set(QVPlexaElement::FilterType, setting(1, 15.9f));
        set(QVPlexaElement::Resonance, 0.4f);
    } else {
        set(QVPlexaElement::FirstKindSlot + 0, 0.3f);   // coarse
        set(QVPlexaElement::FirstKindSlot + 3, 0.5f);   // depth
        set(QVPlexaElement::FilterType, setting(2, 15.9f));
    }
    set(QVPlexaElement::Cutoff, 0.6f);
    set(QVPlexaElement::FilterEnvelope, 0.8f);
    set(QVPlexaElement::FilterDecay, 0.6f);
    set(QVPlexaElement::Attack, 0.05f);
    set(QVPlexaElement::Sustain, 0.7f);
    set(QVPlexaElement::OutputLevel, 0.3f);
    // LFO 3 on the pitch (vibrato) and the velocity on the cutoff.
    set(85, setting(2, 15.9f));
    const int routes[2][2] = {{PlexaRoute::Lfo3, PlexaRoute::DestPitch}, {PlexaRoute::Velocity, PlexaRoute::Cutoff}};
    for (int r = 0; r < 2; ++r) {
        const int base = QVPlexaElement::FirstRouteParameter + 5 * r;
        set(base + QVPlexaElement::RouteSource, setting(routes[r][0], 71.9f));
        set(base + QVPlexaElement::RouteDest, setting(routes[r][1], 15.9f));
        set(base + QVPlexaElement::RouteDepth, 0.55f);
    }
}

constexpr int kChord[16] = {36, 43, 48, 52, 55, 60, 62, 64, 67, 69, 71, 72, 74, 76, 79, 84};

/// The two elements, taken by the audio thread, and played.
void setUpFactoryPatch(PlexaDSP& dsp)
{
    QVPlexa& engine = dsp.engine();
    setUpFactoryElement(engine, 1);
    setUpFactoryElement(engine, 2);
    std::vector<float> left(kBlock), right(kBlock);
    float* out[2] = {left.data(), right.data()};
    unsigned flags = 0;
    dsp.process(0, nullptr, 2, out, kBlock, &flags, 0);
    engine.setElementCount(2);
}

void BM_PlexaFactoryPatch(benchmark::State& state)
{
    PreparedDSP prepared;
    QVPlexa& engine = prepared.dsp->engine();
    setUpFactoryPatch(*prepared.dsp);
    for (int note : kChord) {
        const uint8_t on[3] = {0x90, uint8_t(note), 100};
        prepared.dsp->midi(on);
    }
    runBlocks(state, *prepared.dsp);
    state.counters["voices"] = double(engine.activeVoiceCount());
}
BENCHMARK(BM_PlexaFactoryPatch);

void BM_PlexaChordNoteOns(benchmark::State& state)
{
    PreparedDSP prepared;
    QVPlexa& engine = prepared.dsp->engine();
    setUpFactoryPatch(*prepared.dsp);
    const uint8_t allSoundOff[3] = {0xB0, 120, 0};
    for (auto _ : state) {
        for (int note : kChord) {
            const uint8_t on[3] = {0x90, uint8_t(note), 100};
            engine.midi(on, false);
        }
        state.PauseTiming();
        engine.midi(allSoundOff, false);
        for (int note : kChord) {
            const uint8_t off[3] = {0x80, uint8_t(note), 0};
            engine.midi(off, false);
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PlexaChordNoteOns);

/// One voice of a kind, set up by `setUp`, per voice-frame.
template <class SetUp>
void renderOneVoice(benchmark::State& state, SetUp setUp)
{
    plexatest::PlayRig rig(float(kRate), kBlock);
    setUp(rig);
    rig.noteOn(60, 100);
    std::vector<float> left(kBlock), right(kBlock);
    float* out[2] = {left.data(), right.data()};
    long allocations = 0;
    for (auto _ : state) {
        varnel::test::CountAllocations count;
        rig.engine().render(out, kBlock, 0.0, 0);
        allocations += count.count() + count.frees();
        benchmark::DoNotOptimize(left.data());
    }
    state.counters["renderCode"] = double(rig.voiceAt(0).renderCode);
    state.counters["allocsPerBlock"] = double(allocations) / double(state.iterations());
    state.counters["perVoiceFrame"] = benchmark::Counter(double(state.iterations()) * kBlock,
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PlexaVoiceDrawbar(benchmark::State& state)
{
    renderOneVoice(state, [](plexatest::PlayRig& rig) { rig.setKind(plexatest::ElementKind::Drawbar); });
}
BENCHMARK(BM_PlexaVoiceDrawbar);

void BM_PlexaVoiceWavetable(benchmark::State& state)
{
    renderOneVoice(state, [](plexatest::PlayRig& rig) { rig.setKind(plexatest::ElementKind::Wavetable); });
}
BENCHMARK(BM_PlexaVoiceWavetable);

void BM_PlexaVoiceFm(benchmark::State& state)
{
    renderOneVoice(state, [](plexatest::PlayRig& rig) {
        rig.setKind(plexatest::ElementKind::FM);
        rig.set(QVPlexaElement::FirstKindSlot + 3, 0.5f);
    });
}
BENCHMARK(BM_PlexaVoiceFm);

/// The analog voice: `ladder` its ladder filter, `full` a second slave.
void analogVoice(benchmark::State& state, bool ladder, bool full)
{
    renderOneVoice(state, [=](plexatest::PlayRig& rig) {
        rig.setKind(plexatest::ElementKind::Analog);
        rig.set(QVPlexaElement::FirstKindSlot + 4, 0.7f);
        rig.set(QVPlexaElement::FirstKindSlot + 0, ladder ? 1.0f : 0.0f);
        rig.set(QVPlexaElement::FilterType, plexatest::setting(1, 15.9f));
        if (full) {
            rig.set(QVPlexaElement::FirstKindSlot + 10, 0.0f);
            rig.set(QVPlexaElement::FirstKindSlot + 16, 0.5f);
        }
    });
}

void BM_PlexaVoiceAnalog(benchmark::State& state) { analogVoice(state, false, false); }
BENCHMARK(BM_PlexaVoiceAnalog);
void BM_PlexaVoiceAnalogLadder(benchmark::State& state) { analogVoice(state, true, false); }
BENCHMARK(BM_PlexaVoiceAnalogLadder);
void BM_PlexaVoiceAnalogFull(benchmark::State& state) { analogVoice(state, false, true); }
BENCHMARK(BM_PlexaVoiceAnalogFull);
void BM_PlexaVoiceAnalogFullLadder(benchmark::State& state) { analogVoice(state, true, true); }
BENCHMARK(BM_PlexaVoiceAnalogFullLadder);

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
