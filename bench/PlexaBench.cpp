// The Plexa DSP object's block cost at 48 kHz in 512-frame blocks on one
// thread: idle (no voice, no MIDI: it should cost what writing the silence
// costs, shown by the baseline that only clears two channels), with 16
// voices of a square source at a quarter of the rate (the render loop, the
// gain ramp and the DC blocker without any oscillator), and with a
// factory-like patch: 16 notes on two elements, an analog one through its
// ladder filter and an FM one, each with its filter and amplitude envelopes
// and two modulation routes (32 voices). "xRealTime" must stay at 100 or
// more. Reports the allocations and frees per block (must be 0).
//
// Each renderer alone: one voice of each oscillator kind (drawbar and
// wavetable over the test data) rendered through the engine, per
// voice-frame (the engine's share of a one-voice block is in it).
//
// The note-on burst: a 16-note chord on the two-element patch through
// QVPlexa::midi (allocation, voice start, route binding), per chord.
//
// Each sample format alone: one voice of 16-bit mono and stereo, float,
// looped 16-bit and adaptive-delta mono and stereo, per voice-frame.
//
// The content's service pass on the main thread loading (and then freeing)
// a 50 MB sample bank, timed per load, while a render thread plays 32
// looping 16-bit stereo sample voices in 512-frame blocks: the render
// thread's "xRealTime" must stay at 100 or more and its allocations at 0.
//
// And one voice's control tick (every 32 frames): LFO 3, the three
// envelopes, the glide and 16 routes, one of each kind of operation (plain,
// scaled, the functions with their sines, exponentials and logarithms, the
// stateful ramps, lags and holds, a gain route). 32 voices tick 48000
// times a second at 48 kHz: their share of one core is 48000 × "perTick"
// (target: under 0.2 us per tick, which is 1 %; no allocation).
//
// The factory content's piano and pad with 32 keys each, and each
// category's heaviest patch with 16 ("xRealTime" 100 or more, no
// allocation per block; the label says how many voices sound, which is not
// the keys: the pad's 32 keys on its two elements ask for 64), and a
// 64-element patch load, timed.
//
// Each row with a target prints it at the end of its label.
//
// A four-zone patch (a multi-zone sample table of looped 16-bit sines, read
// from a content folder on disk) with 16 keys held where two zones overlap:
// 32 voices ("xRealTime" 100 or more, no allocation per block).
//
// Phrases: a select whose block sets the six knobs, twelve arpeggiator
// settings, the 80 step values and the arpeggiator's events, timed on the
// main thread (reading the block, storing the values, publishing the swap)
// and on the audio thread (the block start that derives it all; it must
// allocate nothing). And the phrase player on the analog element with a
// phrase command on every sixteenth step and four notes each lasting eight
// steps: 32 voices ("voices" the average over rounds that start and end
// with fewer), "xRealTime" 100 or more, no allocation per block; beside it
// the same element with 32 keys held and no arpeggiator, the voices' own
// cost.
#include "PlexaDSP.h"

#include "PlexaPlayRig.h"
#include "PlexaZoneContent.h"

#include "PlexaModRoute.h"
#include "QVPlexa.h"
#include "QVPlexaContent.h"
#include "QVPlexaElement.h"

#include "K7Engine/qvStreamInfo.h"
#include "PlexaBankWriter.h"
#include "FactoryContent.h"
#include "PlexaPatch.h"
#include "PlexaPhraseBlock.h"

#include "qelBase/ByteOrder.h"

#include "TestSupport/AllocationCounter.h"

#include "BenchTarget.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 512;
/// The rows that play a patch: times real time on one core, no allocation.
const char* const kPlayTarget = "xRealTime >= 100, 0 allocsPerBlock";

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
    benchtarget::setTarget(state, kPlayTarget);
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
    benchtarget::setTarget(state, "perTick < 0.2 us, 0 allocsPerTick");
}
BENCHMARK(BM_PlexaControlTick);

// -- Samples ---------------------------------------------------------------------------------------

/// An adaptive-delta block of a slow wobble: codes alternating just above
/// and below no change.
std::vector<uint8_t> adpcmBlock(int channels, int frames)
{
    const int header = 16 + 256 * channels;
    std::vector<uint8_t> b(size_t(header + channels * frames), 0x40);
    qel::le::store<int32_t>(b.data() + 4, frames);
    qel::le::store<int32_t>(b.data() + 8, 44100);
    b[12] = uint8_t(channels);
    b[13] = 0;
    b[14] = b[15] = 8;
    for (int i = 0; i < 64 * channels; ++i)
        qel::le::store<uint32_t>(b.data() + 16 + 4 * i, 8u << 24 | 0x200000u);
    for (int n = 0; n < channels * frames; ++n)
        b[size_t(header + n)] = uint8_t((n / 64) % 2 ? 0x48 : 0x38);
    return b;
}

template <int Format, int Channels>
void sampleVoice(benchmark::State& state)
{
    renderOneVoice(state, [](plexatest::PlayRig& rig) {
        plexatest::ZoneRecord zone;
        zone.loopLength = 44000;
        auto sine = [](int, int n) { return 0.8 * std::sin(n * 0.0627); };
        rig.setSample(Format == 0 ? adpcmBlock(Channels, 44000)
                                  : plexatest::makeSampleBlock(Format, Channels, 44000, 44100, sine, 44000),
                      zone);
        rig.setKind(plexatest::ElementKind::Sample);
        rig.set(QVPlexaElement::FilterType, 1.5f / 15.9f); // Low 24
    });
}
void BM_PlexaVoiceSamplePcm16(benchmark::State& state) { sampleVoice<2, 1>(state); }
BENCHMARK(BM_PlexaVoiceSamplePcm16);
void BM_PlexaVoiceSamplePcm16Stereo(benchmark::State& state) { sampleVoice<2, 2>(state); }
BENCHMARK(BM_PlexaVoiceSamplePcm16Stereo);
void BM_PlexaVoiceSampleFloat(benchmark::State& state) { sampleVoice<4, 1>(state); }
BENCHMARK(BM_PlexaVoiceSampleFloat);
void BM_PlexaVoiceSampleLooped(benchmark::State& state) { sampleVoice<5, 1>(state); }
BENCHMARK(BM_PlexaVoiceSampleLooped);
void BM_PlexaVoiceSampleAdpcm(benchmark::State& state) { sampleVoice<0, 1>(state); }
BENCHMARK(BM_PlexaVoiceSampleAdpcm);
void BM_PlexaVoiceSampleAdpcmStereo(benchmark::State& state) { sampleVoice<0, 2>(state); }
BENCHMARK(BM_PlexaVoiceSampleAdpcmStereo);

/// A 16-bit stereo block of `frames` frames of a sine (looped whole).
QByteArray stereoSine(int frames)
{
    const auto b = plexatest::makeSampleBlock(2, 2, frames, 48000, [](int c, int n) {
        return 0.5 * std::sin(n * (c ? 0.031 : 0.029));
    });
    return QByteArray(reinterpret_cast<const char*>(b.data()), int(b.size()));
}

QByteArray zoneFor(int sample, int loop)
{
    plexatest::ZoneRecord zone;
    zone.rootKey = 60;
    zone.sample = sample;
    zone.loopLength = loop;
    const auto r = zone.bytes();
    return QByteArray(reinterpret_cast<const char*>(r.data()), int(r.size()));
}

void writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes)
{
    QDir(dir.path()).mkpath("Samples");
    QFile file(dir.filePath(name));
    if (file.open(QIODevice::WriteOnly))
        file.write(bytes);
}

void BM_PlexaServiceWhileRendering(benchmark::State& state)
{
    // Bank 20: the sample the voices play; bank 21: ten 5 MB samples.
    QTemporaryDir dir;
    writeFile(dir, "Samples/020 Play.bank",
                  PlexaBankWriter(2).addEntry("Play", "Play", zoneFor(1, 48000)).addUserSample(stereoSine(48000)).bytes());
    PlexaBankWriter big(2);
    QByteArray zones;
    for (int i = 1; i <= 10; ++i) {
        zones.append(zoneFor(i, 0));
        big.addUserSample(stereoSine(5 * 1024 * 1024 / 4));
    }
    big.addEntry("Big", "Big", zones);
    writeFile(dir, "Samples/021 Big.bank", big.bytes());

    QVPlexaContent content;
    content.setLocation(dir.path().toStdString() + "/");
    content.prepareBuffers(kBlock);
    QVPlexa engine(&content, 1);
    engine.setSampleRate(float(kRate), kBlock);
    engine.setParameter(1, QVPlexaElement::ElementType, plexatest::setting(2, 15.9f));
    engine.setParameter(1, QVPlexaElement::KindBank, plexatest::setting(20, 128.9f));
    engine.setParameter(1, QVPlexaElement::KindData, 0.0f);
    engine.setParameter(0, PlexaGlobal::Polyphony, plexatest::setting(31, 63.9f));
    std::vector<float> left(kBlock), right(kBlock);
    float* out[2] = {left.data(), right.data()};
    for (int i = 0; i < 20; ++i) {
        engine.render(out, kBlock, 0.0, 0);
        content.service();
        engine.idle();
    }
    for (int n = 0; n < 32; ++n) {
        const uint8_t on[3] = {0x90, uint8_t(40 + n), 100};
        engine.midi(on, false);
    }

    std::atomic<bool> stop{false};
    std::atomic<long> blocks{0};
    std::atomic<long> allocations{0};
    std::atomic<double> busy{0.0};
    std::atomic<int> voices{0};
    std::thread audio([&] {
        std::vector<float> l(kBlock), r(kBlock);
        float* o[2] = {l.data(), r.data()};
        while (!stop.load(std::memory_order_relaxed)) {
            varnel::test::CountAllocations count;
            const auto start = std::chrono::steady_clock::now();
            engine.render(o, kBlock, 0.0, 0);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            allocations.fetch_add(count.count() + count.frees(), std::memory_order_relaxed);
            busy.store(busy.load(std::memory_order_relaxed) + took.count(), std::memory_order_relaxed);
            blocks.fetch_add(1, std::memory_order_relaxed);
            voices.store(engine.activeVoiceCount(), std::memory_order_relaxed);
            // Paced near real time, as a device would call it.
            std::this_thread::sleep_for(std::chrono::microseconds(1000));
        }
    });
    int32_t loaded = 0;
    for (auto _ : state) {
        // Load the whole bank, then let it go again (outside the timing).
        const QVPlexaDataSlot* slot = content.element(QVPlexaContent::Kind::Samples, 21, 0, false);
        int32_t memory = 0;
        for (int i = 0; i < 100; ++i) {
            memory = content.service();
            if (memory != 1 && i > 2)
                break;
        }
        loaded = std::max(loaded, content.memory());
        state.PauseTiming();
        content.release(QVPlexaContent::Kind::Samples, 21, 0, false);
        for (int i = 0; i < 40; ++i)
            content.service();
        benchmark::DoNotOptimize(slot);
        state.ResumeTiming();
    }
    stop.store(true);
    audio.join();
    const double perBlock = busy.load() / double(std::max(blocks.load(), 1L));
    state.counters["bytesLoaded"] = double(loaded);
    state.counters["renderXRealTime"] = double(kBlock) / kRate / perBlock;
    state.counters["renderAllocs"] = double(allocations.load());
    state.counters["voices"] = double(voices.load());
    benchtarget::setTarget(state, "renderXRealTime >= 100, 0 renderAllocs");
}
BENCHMARK(BM_PlexaServiceWhileRendering)->Unit(benchmark::kMillisecond)->Iterations(5);

/// A DSP over the generated factory library with `patch` loaded (every
/// parameter command applied, its samples loaded).
void loadFactoryPatch(PlexaDSP& dsp, const char* patch)
{
    dsp.setContent(QString::fromUtf8(PLEXA_CONTENT_DIR "/") + plexafactory::kContentFolder);
    dsp.setPatch(QString::fromUtf8(patch));
    PlexaHandover& handover = dsp.engine().handover();
    std::vector<float> left(kBlock), right(kBlock);
    float* out[2] = {left.data(), right.data()};
    for (int pass = 0; pass < 64 || handover.appliedCount() < handover.postedCount(); ++pass) {
        dsp.idle();
        dsp.engine().render(out, 0, 0.0, 0);
    }
}

/// `voices` voices of a factory patch from note `first` up, 48 kHz,
/// 512-frame blocks. Struck sounds decay, so every `restrike` blocks
/// (untimed) the old voices are cut and the keys struck again; held sounds
/// are held (restrike 0).
void factoryVoices(benchmark::State& state, const char* patch, int voices, int first, int restrike)
{
    PreparedDSP prepared;
    loadFactoryPatch(*prepared.dsp, patch);
    auto strike = [&] {
        const uint8_t allSoundOff[3] = {0xB0, 120, 0};
        prepared.dsp->midi(allSoundOff);
        for (int note = first; note < first + voices; ++note) {
            const uint8_t off[3] = {0x80, uint8_t(note), 0};
            const uint8_t on[3] = {0x90, uint8_t(note), 100};
            prepared.dsp->midi(off);
            prepared.dsp->midi(on);
        }
    };
    strike();
    std::vector<float> left(kBlock), right(kBlock);
    float* out[2] = {left.data(), right.data()};
    long allocations = 0;
    long sounding = 0;
    int fewest = QVPlexa::VoiceCount;
    int most = 0;
    long block = 0;
    for (auto _ : state) {
        if (restrike > 0 && ++block % restrike == 0) {
            state.PauseTiming();
            strike();
            state.ResumeTiming();
        }
        varnel::test::CountAllocations count;
        unsigned flags = 0;
        prepared.dsp->process(0, nullptr, 2, out, kBlock, &flags, 0);
        allocations += count.count() + count.frees();
        const int now = prepared.dsp->engine().activeVoiceCount();
        sounding += now;
        fewest = std::min(fewest, now);
        most = std::max(most, now);
        benchmark::DoNotOptimize(left.data());
    }
    // The keys are what the row is named for; the voices are what sounds
    // (a key may play a voice on each of several elements, and a voice the
    // patch steals fades while its successor waits).
    benchtarget::setTarget(state, kPlayTarget,
                           std::to_string(voices) + " keys, " + std::to_string(fewest)
                               + (most > fewest ? "-" + std::to_string(most) : std::string()) + " voices sounding");
    state.counters["voices"] = double(sounding) / double(state.iterations());
    state.counters["allocsPerBlock"] = double(allocations) / double(state.iterations());
    state.counters["xRealTime"] =
        benchmark::Counter(double(kBlock) / kRate, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PlexaFactoryPiano32(benchmark::State& state)
{
    factoryVoices(state, "Grand Piano", 32, 36, 64);
}
BENCHMARK(BM_PlexaFactoryPiano32);

void BM_PlexaFactoryPad32(benchmark::State& state)
{
    factoryVoices(state, "Slow Pad", 32, 36, 0);
}
BENCHMARK(BM_PlexaFactoryPad32);

/// Each category's heaviest patch (the most elements and effects per voice
/// of its category), 16 voices: the library's own bound on what a patch may
/// cost.
void BM_PlexaFactoryCategory16(benchmark::State& state, const char* patch, int first, int restrike)
{
    factoryVoices(state, patch, 16, first, restrike);
}
BENCHMARK_CAPTURE(BM_PlexaFactoryCategory16, Keys_GrandPiano, "Grand Piano", 48, 64);
BENCHMARK_CAPTURE(BM_PlexaFactoryCategory16, Organs_FullOrgan, "Full Organ", 48, 0);
BENCHMARK_CAPTURE(BM_PlexaFactoryCategory16, Basses_RoundBass, "Round Bass", 36, 0);
BENCHMARK_CAPTURE(BM_PlexaFactoryCategory16, Pads_SlowPad, "Slow Pad", 48, 0);
BENCHMARK_CAPTURE(BM_PlexaFactoryCategory16, Leads_SawLead, "Saw Lead", 48, 0);
BENCHMARK_CAPTURE(BM_PlexaFactoryCategory16, PlucksBells_Harp, "Harp", 48, 64);
BENCHMARK_CAPTURE(BM_PlexaFactoryCategory16, StringsBrass_BrassSection, "Brass Section", 48, 0);
BENCHMARK_CAPTURE(BM_PlexaFactoryCategory16, Drums_RoomKit, "Room Kit", 35, 32);

/// The four-zone patch: keys 48 to 63, each in two zones.
void BM_PlexaFourZones32(benchmark::State& state)
{
    QTemporaryDir dir;
    if (!plexatest::writeZoneContent(dir.path())) {
        state.SkipWithError("the content could not be written");
        return;
    }
    PreparedDSP prepared;
    prepared.dsp->setContent(dir.path() + "/");
    prepared.dsp->setPatch("Four Zones");
    std::vector<float> left(kBlock), right(kBlock);
    float* out[2] = {left.data(), right.data()};
    for (int i = 0; i < 60; ++i) {
        prepared.dsp->idle();
        prepared.dsp->engine().render(out, 0, 0.0, 0);
    }
    for (int note = 48; note < 64; ++note) {
        const uint8_t on[3] = {0x90, uint8_t(note), 80};
        prepared.dsp->midi(on);
    }
    runBlocks(state, *prepared.dsp);
    state.counters["voices"] = double(prepared.dsp->engine().activeVoiceCount());
    benchtarget::setTarget(state, kPlayTarget);
}
BENCHMARK(BM_PlexaFourZones32);

/// A 64-element patch (the piano's element 64 times, with a controller map
/// and a phrase) loaded: read and checked, applied through the parameter
/// commands, and every command taken by the audio thread.
void BM_PlexaLoad64ElementPatch(benchmark::State& state)
{
    PreparedDSP prepared;
    loadFactoryPatch(*prepared.dsp, "Grand Piano");
    QVPlexa& engine = prepared.dsp->engine();
    PlexaPatch patch;
    patch.version = 200100000;
    plexa::setPatchText(patch.name, sizeof patch.name, "Sixty-Four");
    for (int i = 0; i < QVPlexa::GlobalCount; ++i)
        patch.globals[i] = engine.getParameter(0, i);
    patch.elements.resize(QVPlexa::ElementCount);
    for (PlexaPatchRecord& element : patch.elements) {
        plexa::setPatchText(element.name, PlexaPatchRecord::NameSize, "Layer");
        for (int i = 0; i < QVPlexa::ElementParameterCount; ++i)
            element.values[i] = engine.getParameter(1, i);
    }
    patch.endMark = PlexaPatch::WithMap;
    QByteArray phrase(516, '\0');
    qel::le::store<int32_t>(reinterpret_cast<uint8_t*>(phrase.data()), 516);
    patch.phrases = {phrase};
    const QByteArray block = plexa::writePatch(patch);
    PlexaHandover& handover = engine.handover();
    std::vector<float> left(kBlock), right(kBlock);
    float* out[2] = {left.data(), right.data()};
    for (auto _ : state) {
        if (!engine.loadPatch(block))
            state.SkipWithError("the patch was refused");
        while (handover.appliedCount() < handover.postedCount()) {
            prepared.dsp->idle();
            engine.render(out, 0, 0.0, 0);
        }
    }
    state.counters["bytes"] = double(block.size());
    state.counters["elements"] = double(engine.elementCount());
}
BENCHMARK(BM_PlexaLoad64ElementPatch)->Unit(benchmark::kMillisecond);

// -- Phrases ----------------------------------------------------------------------------------------

/// A phrase that sets every part a select can: the knobs, the arpeggiator
/// settings and steps, and 64 events.
plexatest::PhraseBlock wholePhrase()
{
    plexatest::PhraseBlock p;
    p.flags = 3;
    for (int k = 0; k < 6; ++k)
        p.knobs[k] = 0.3f + 0.1f * float(k);
    for (int i = 0; i < 17; ++i)
        p.settings[i] = 0.5f;
    for (int i = 0; i < 80; ++i)
        p.steps[i] = float(i % 10) / 10.0f;
    for (int i = 0; i < 64; ++i)
        p.events.push_back({0.0625f * float(i), 0.05f, 0x90, uint8_t(48 + i % 24), 100});
    return p;
}

/// `main`: the main thread's select, else the audio thread's block start
/// that takes it. The knobs drive the two-element patch's cutoff, so the
/// knob globals reach both elements.
void phraseSelect(benchmark::State& state, bool main)
{
    PreparedDSP prepared;
    QVPlexa& engine = prepared.dsp->engine();
    setUpFactoryPatch(*prepared.dsp);
    engine.setParameter(0, 112, plexatest::setting(3, 15.9f));
    engine.setParameter(0, 114, 0.5f);
    engine.storePhrase(0, wholePhrase().bytes());
    engine.storePhrase(1, wholePhrase().bytes());
    float* out[2] = {nullptr, nullptr};
    long allocations = 0;
    int index = 0;
    for (auto _ : state) {
        index ^= 1;
        if (main) {
            const auto start = std::chrono::steady_clock::now();
            engine.selectPhrase(index);
            state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            engine.render(out, 0, 0.0, 0);
        } else {
            engine.selectPhrase(index);
            varnel::test::CountAllocations count;
            const auto start = std::chrono::steady_clock::now();
            engine.render(out, 0, 0.0, 0);
            state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            allocations += count.count() + count.frees();
        }
        engine.idle();
    }
    state.counters["events"] = double(engine.arpeggiator().phraseEventCount());
    if (!main)
        state.counters["allocsPerSwap"] = double(allocations) / double(state.iterations());
}

void BM_PlexaPhraseSelectMainThread(benchmark::State& state) { phraseSelect(state, true); }
BENCHMARK(BM_PlexaPhraseSelectMainThread)->UseManualTime()->Unit(benchmark::kMicrosecond);
void BM_PlexaPhraseSelectAudioThread(benchmark::State& state) { phraseSelect(state, false); }
BENCHMARK(BM_PlexaPhraseSelectAudioThread)->UseManualTime()->Unit(benchmark::kMicrosecond);

/// 64 steps (16 units), each with a phrase command (a preset, the octave
/// as written, a velocity share, a variation drawn, humanising on or off,
/// in turn) and four notes that last eight steps: 32 notes sound at once
/// from the eighth step to the 64th, fewer while a round starts and ends.
plexatest::PhraseBlock commandEveryStep()
{
    const int codes[8] = {0x2D, 0x3A, 0x42, 0x29, 0x4A, 0x2F, 0x45, 0x4B};
    plexatest::PhraseBlock p;
    for (int step = 0; step < 64; ++step) {
        const float start = 0.25f * float(step);
        p.events.push_back({start, 0.2f, 0x9F, uint8_t(codes[step % 8]), 100});
        // Sixteen groups of four keys: any eight steps in a row play
        // different ones.
        const int first = 24 + 4 * ((step * 3) % 16);
        for (int k = 0; k < 4; ++k)
            p.events.push_back({start, 1.95f, 0x90, uint8_t(first + k), 100});
    }
    return p;
}

/// The analog element of the factory-like patch alone (a voice a note),
/// 64 voices allowed.
void setUpAnalogAlone(QVPlexa& engine)
{
    setUpFactoryElement(engine, 1);
    engine.setParameter(0, PlexaGlobal::Polyphony, 1.0f);
}

void BM_PlexaAnalog32Held(benchmark::State& state)
{
    PreparedDSP prepared;
    setUpAnalogAlone(prepared.dsp->engine());
    for (int note = 24; note < 56; ++note) {
        const uint8_t on[3] = {0x90, uint8_t(note), 100};
        prepared.dsp->midi(on);
    }
    runBlocks(state, *prepared.dsp);
    state.counters["voices"] = double(prepared.dsp->engine().activeVoiceCount());
}
BENCHMARK(BM_PlexaAnalog32Held);

void BM_PlexaPhrasePlayerCommandEveryStep(benchmark::State& state)
{
    PreparedDSP prepared;
    QVPlexa& engine = prepared.dsp->engine();
    setUpAnalogAlone(engine);
    engine.setParameter(0, PlexaGlobal::ArpMode, plexatest::setting(9, 15.9f));
    engine.setParameter(0, 23, plexatest::setting(16, 20.9f));
    engine.setParameter(0, PlexaGlobal::ArpFirst, 1.0f);
    engine.storePhrase(0, commandEveryStep().bytes());
    engine.selectPhrase(0);
    std::vector<float> left(kBlock), right(kBlock);
    float* out[2] = {left.data(), right.data()};
    unsigned flags = 0;
    prepared.dsp->process(0, nullptr, 2, out, kBlock, &flags, 0);
    const uint8_t on[3] = {0x90, 60, 100};
    prepared.dsp->midi(on);
    // Into the round's full part.
    for (int block = 0; block < 120; ++block)
        prepared.dsp->process(0, nullptr, 2, out, kBlock, &flags, 0);
    long voices = 0;
    int peak = 0;
    long allocations = 0;
    for (auto _ : state) {
        varnel::test::CountAllocations count;
        prepared.dsp->process(0, nullptr, 2, out, kBlock, &flags, 0);
        allocations += count.count() + count.frees();
        voices += engine.activeVoiceCount();
        peak = std::max(peak, engine.activeVoiceCount());
        benchmark::DoNotOptimize(left.data());
    }
    state.counters["voices"] = double(voices) / double(state.iterations());
    state.counters["peakVoices"] = double(peak);
    state.counters["allocsPerBlock"] = double(allocations) / double(state.iterations());
    state.counters["xRealTime"] =
        benchmark::Counter(double(kBlock) / kRate, benchmark::Counter::kIsIterationInvariantRate);
    benchtarget::setTarget(state, kPlayTarget);
}
BENCHMARK(BM_PlexaPhrasePlayerCommandEveryStep);

} // namespace

BENCHMARK_MAIN();
