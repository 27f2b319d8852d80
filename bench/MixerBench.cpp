// The mixer at the size of a full session: 32 instrument channels (a tone
// DSP each, through its own event sequencer, then two insert effects) with
// two sends each into the AUX channel, the AUX and the Master channel with
// two insert effects each, and the Out channel, wired as the mixer node
// wires them, at 48 kHz in 512-frame blocks on one thread. Reports how many
// times faster than real time one core renders it ("xRealTime"; target at
// least 50) and the allocations and frees the audio thread makes per block
// (malloc, realloc and every operator new, counted by TestSupport's
// allocation counter; must be 0).
//
// The same session through the mixer node where the controllers are built
// (BM_MixerSessionThroughControllers): instrument nodes of the test
// creator's tone and gain types in the channels' slots, and every block
// each channel's Volume and Pan moved through their states before the
// block renders; xRealTime counts both (target: at least 50, as above),
// the allocations only the block (the GUI thread's state changes allocate,
// the audio thread must not). Each row's label ends with its target.
// And the mixer node's idle tick with 64 metering channels whose levels
// change every tick (BM_MixerIdleTick; target under 1 ms).
//
// BM_InstrumentsComeAndGo: the same session while, before every block, an
// instrument of the next installed type (each type the plug-ins beside the
// program make, the test creator's included) gets a channel of its own and
// the one added four blocks before goes again, as a user adds and deletes
// instruments while the song plays. Its first prepare belongs to the GUI
// thread's part: the block must still allocate and free nothing.
#include "dsp/VEXAConductor.h"
#include "VEXAPlaybackTest/FixedRateDevice.h"
#include "VEXAPlaybackTest/MixerRig.h"

#include "Instruments/InstrumentController.h"
#include "Instruments/InstrumentControllerManager.h"
#include "Mixer/MixerController.h"
#include "Support/PropertyValues.h"
#include "Undo/UndoManager.h"

#include "K7Engine/qelPluginInterfaces.h"
#include "StateMap/StateMap.h"
#include "StateMap/StateNode.h"
#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "StateMap/TranslatorFactory.h"
#include "vexaDSPFactory/vexaDSPFactory.h"

#include "TestSupport/AllocationCounter.h"

#include "BenchTarget.h"

#include <QCoreApplication>
#include <QtPlugin>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

Q_IMPORT_PLUGIN(TestInstruments)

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

/// What the sessions that play must reach.
const char* const kSessionTarget = "xRealTime >= 50, 0 allocations/block, 0 frees/block";

/// The measured part of a session: 40 blocks first (the first prepares every
/// channel; within 40 the gain ramps from the routes' initial gains have
/// landed), then per iteration `move` (the GUI thread's part, timed apart)
/// and one block, whose allocations and frees are counted.
template <class Move, class Block>
void measureSession(benchmark::State& state, Move move, Block block, const float* output, const char* target)
{
    for (int i = 0; i < 40; ++i)
        block();
    const std::string uncounted = varnel::test::uncountedAllocationKinds();
    if (!uncounted.empty()) {
        state.SkipWithError(("the allocation counter misses: " + uncounted).c_str());
        return;
    }
    long allocations = 0;
    long frees = 0;
    std::chrono::duration<double> moving{0.0};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        move();
        moving += std::chrono::steady_clock::now() - start;
        varnel::test::CountAllocations audioThread;
        block();
        allocations += audioThread.count();
        frees += audioThread.frees();
    }
    benchmark::DoNotOptimize(output);
    const double blocks = double(state.iterations());
    state.counters["xRealTime"] = benchmark::Counter(blocks * kBlock / kRate, benchmark::Counter::kIsRate);
    state.counters["allocations/block"] = double(allocations) / blocks;
    state.counters["frees/block"] = double(frees) / blocks;
    state.counters["moves us/block"] = moving.count() * 1e6 / blocks;
    state.SetItemsProcessed(state.iterations() * kBlock);
    benchtarget::setTarget(state, target);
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
        measureSession(state, [] {}, block, rig.deviceOut[0].data(), kSessionTarget);
    }
    conductor->clearQueues();
}
BENCHMARK(BM_MixerSession)->Unit(benchmark::kMicrosecond);

/// The mixer node as the client builds it, on a state map of its own, with
/// one AUX channel, and the blocks of a sound card.
class MixerNodeSession
{
public:
    explicit MixerNodeSession(int channels)
    {
        instruments = new InstrumentControllerManager(conductor.get(), dsps.get(), &undo, &client, "Instruments",
                                                      map.get());
        mixer = new MixerController(engine.get(), instruments.get(), &undo, conductor.get(), &client, "Mixer",
                                    map.get(), 1);
        for (int i = 0; i < channels; ++i) {
            const QString id = instruments->createInstrumentOfType("TestTone");
            tones.push_back(static_cast<mixertest::ToneDSP*>(instruments->instrumentController(id)->dspObject()));
            tones.back()->setAmplitude(0.05f);
            tones.back()->setFrequency(110.0f + 17.0f * float(i));
            const std::string channel = mixer->addChannelForInstrument(id).toStdString();
            for (int slot = 2; slot <= 1 + kInserts; ++slot)
                text("/Client/Mixer/" + channel + "/Instrument" + std::to_string(slot),
                     instruments->createInstrumentOfType("TestGain"));
            volumes.push_back(normalized("/Client/Mixer/" + channel + "/Volume"));
            pans.push_back(normalized("/Client/Mixer/" + channel + "/Pan"));
            normalized("/Client/Mixer/" + channel + "/AUX1-1")->setValue(0.2f, 0, 0);
        }
        for (const char* shared : {"AUX1", "Master"})
            for (int slot = 2; slot <= 1 + kInserts; ++slot)
                text(std::string("/Client/Mixer/") + shared + "/Instrument" + std::to_string(slot),
                     instruments->createInstrumentOfType("TestGain"));
        for (auto& side : out)
            side.assign(kBlock, 0.0f);
    }
    ~MixerNodeSession()
    {
        mixer = nullptr;
        instruments = nullptr;
        conductor->clearQueues();
    }

    void block()
    {
        conductor->runAudioQueue();
        conductor->beginBlock(device.get(), 0, 2, kBlock);
        if (conductor->hasFormatChanged())
            engine->prepare(conductor->getStreamInfo());
        for (auto& side : out)
            std::fill(side.begin(), side.end(), 0.0f);
        float* outputs[2] = {out[0].data(), out[1].data()};
        unsigned flags = qelPlugin::InputSilent;
        engine->process(0, nullptr, 2, outputs, kBlock, &flags, 0);
        conductor->endBlock(kBlock);
    }

    qel::refptr<TranslatorFactory> factory{new TranslatorFactory};
    qel::refptr<StateMap> map{new StateMap(factory.get())};
    StateNode client{nullptr, "Client", map.get(), false};
    qel::refptr<VEXAConductor> conductor{new VEXAConductor(&client, "Conductor", map.get(), true)};
    qel::refptr<vexaDSPFactory> dsps{new vexaDSPFactory};
    UndoManager undo;
    qel::refptr<Mixer> engine{new Mixer(conductor.get())};
    qel::refptr<InstrumentControllerManager> instruments;
    qel::refptr<MixerController> mixer;
    qel::refptr<mixertest::FixedRateDevice> device{new mixertest::FixedRateDevice("Audio::Bench", kRate, kBlock)};
    std::vector<mixertest::ToneDSP*> tones;
    std::vector<NormalizedFloatTranslator*> volumes;
    std::vector<NormalizedFloatTranslator*> pans;
    std::vector<float> out[2];

private:
    NormalizedFloatTranslator* normalized(const std::string& path)
    {
        return qobject_cast<NormalizedFloatTranslator*>(map->property(path)->translator());
    }
    void text(const std::string& path, const QString& value) { controllers::setText(map->property(path).get(), value); }
};

void BM_MixerSessionThroughControllers(benchmark::State& state)
{
    MixerNodeSession session(kInstruments);
    long n = 0;
    // The user moves every fader and pan knob a little.
    const auto move = [&] {
        const float step = float(n++ % 16) / 160.0f;
        for (size_t c = 0; c < session.volumes.size(); ++c) {
            session.volumes[c]->setValue(0.6f + step, 0, 0);
            session.pans[c]->setValue(float(c % 9) / 8.0f * 0.9f + step, 0, 0);
        }
    };
    measureSession(state, move, [&] { session.block(); }, session.out[0].data(), kSessionTarget);
}
BENCHMARK(BM_MixerSessionThroughControllers)->Unit(benchmark::kMicrosecond);

void BM_InstrumentsComeAndGo(benchmark::State& state)
{
    constexpr size_t kLiving = 4;
    MixerNodeSession session(kInstruments);
    session.instruments->initPlugins({VARNEL_PLUGIN_FOLDER});
    const QStringList types = session.dsps->dspTypes();
    struct Added
    {
        QString id;
        QString channel;
    };
    std::vector<Added> living;
    long n = 0;
    const auto comeAndGo = [&] {
        const QString id = session.instruments->createInstrumentOfType(types.at(int(n++ % types.size())));
        living.push_back({id, session.mixer->addChannelForInstrument(id)});
        if (living.size() > kLiving) {
            session.mixer->removeChannel(living.front().channel);
            session.instruments->releaseInstrument(living.front().id);
            living.erase(living.begin());
        }
        session.mixer->idle();
    };
    measureSession(state, comeAndGo, [&] { session.block(); }, session.out[0].data(),
                   "0 allocations/block, 0 frees/block");
    state.counters["types"] = double(types.size());
}
BENCHMARK(BM_InstrumentsComeAndGo)->Unit(benchmark::kMicrosecond);

void BM_MixerIdleTick(benchmark::State& state)
{
    constexpr int kMetering = 64;
    MixerNodeSession session(kMetering);
    session.block();
    long n = 0;
    for (auto _ : state) {
        // A block between two ticks, whose levels differ from the last
        // ones: every meter moves, the worst case for the tick.
        const float level = n++ % 2 == 0 ? 0.5f : 0.05f;
        for (mixertest::ToneDSP* tone : session.tones)
            tone->setAmplitude(level);
        session.block();
        const auto start = std::chrono::steady_clock::now();
        session.mixer->idle();
        const std::chrono::duration<double> tick = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(tick.count());
    }
    state.counters["channels"] = double(session.mixer->standardChannels().size());
    benchtarget::setTarget(state, "a tick under 1000 us");
}
BENCHMARK(BM_MixerIdleTick)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    // The state map's translators and the DSP factory are Qt objects: made
    // inside an application, as in the program.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
