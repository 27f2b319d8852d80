// Events through the event sequencer into a DSP: 1,000 notes per block of
// 1024 frames at 48 kHz with swing, added on the audio thread inside the
// block (as clips add theirs) or by the control thread before it (through
// the writers' inbox), in frame order or shuffled. Reports events per second
// (the adds included) and the allocations the audio thread makes per block
// once the lists are sized (malloc, realloc and every operator new, counted
// by TestSupport's allocation counter; must be 0).
#include "dsp/VEXAConductor.h"
#include "dsp/EventSequencer.h"
#include "dsp/SequencerEvent.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateNode.h"
#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "StateMap/TranslatorFactory.h"

#include "TestSupport/AllocationCounter.h"
#include "qelDeviceManager/qelDevice.h"
#include "vexaDSPAPI/vexaDSP.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kBlock = 1024;
constexpr int kNotesPerBlock = 1000;

class BenchDevice : public qelAudioDevice
{
public:
    std::string name() const override { return "Audio::Bench"; }
    int numInputChannels() const override { return 0; }
    int numOutputChannels() const override { return 2; }
    std::vector<int> sampleRates() const override { return {48000}; }
    std::vector<int> bufferSizes() const override { return {kBlock}; }
    bool setSampleRate(int) override { return false; }
    bool setBufferSize(int) override { return false; }
    int sampleRate() const override { return 48000; }
    int bufferSize() const override { return kBlock; }
    bool start(qelDeviceCallback*) override { return true; }
    bool restart() override { return true; }
    void stop() override {}
};

/// Counts what reaches it and writes silence.
class CountingDSP : public vexaDSP
{
public:
    CountingDSP() : vexaDSP(nullptr, "DSP", nullptr, "Counting", nullptr) {}
    bool prepare(qvStreamInfo*) override { return true; }
    void streamInfoChanged(int, double) override {}
    void process(int, float**, int numOutputs, float** outputs, int frames, unsigned*, int) override
    {
        for (int c = 0; c < numOutputs; ++c)
            std::fill(outputs[c], outputs[c] + frames, 0.0f);
        ++segments;
    }
    bool midi(const unsigned char* m) override
    {
        received += m[2];
        return true;
    }
    long segments = 0;
    long received = 0;
};

enum class Path { AudioThread, ControlThread };
enum class Order { ByFrame, Shuffled };

void BM_SequencerNotes(benchmark::State& state)
{
    const Path path = Path(state.range(0));
    const Order order = Order(state.range(1));

    qel::refptr<TranslatorFactory> factory(new TranslatorFactory);
    qel::refptr<StateMap> map(new StateMap(factory.get()));
    StateNode client(nullptr, "Client", map.get(), false);
    qel::refptr<VEXAConductor> conductor(new VEXAConductor(&client, "Conductor", map.get(), true));
    qobject_cast<NormalizedFloatTranslator*>(map->getProperty("/Client/Conductor/Swing")->translator())
        ->setUnnormalized(60.0f);
    qel::refptr<BenchDevice> device(new BenchDevice);
    qel::refptr<CountingDSP> dsp(new CountingDSP);
    qel::refptr<EventSequencer> sequencer(new EventSequencer(dsp.get(), conductor.get()));

    // Note on and off pairs spread over the block, half of them swung.
    std::vector<SequencerEvent> notes;
    for (int i = 0; i < kNotesPerBlock; ++i) {
        const int frame = i * kBlock / kNotesPerBlock;
        const int offset = i % 2 ? SequencerEvent::SwingOffset : 0;
        const uint8_t status = uint8_t(i % 4 < 2 ? MidiStatus::NoteOn : MidiStatus::NoteOff);
        notes.push_back({frame, offset, 0, status, uint8_t(36 + i % 64), 1});
    }
    if (order == Order::Shuffled)
        std::shuffle(notes.begin(), notes.end(), std::mt19937(7));

    std::vector<float> left(kBlock), right(kBlock);
    float* outputs[2] = {left.data(), right.data()};
    long allocations = 0;
    long blocks = 0;
    const auto block = [&](bool counted) {
        if (path == Path::ControlThread)
            sequencer->addEvents(kNotesPerBlock, notes.data());
        varnel::test::CountAllocations audioThread;
        conductor->runAudioQueue();
        conductor->beginBlock(device.get(), 0, 2, kBlock);
        if (path == Path::AudioThread)
            sequencer->addEvents(kNotesPerBlock, notes.data());
        unsigned flags = 0;
        sequencer->process(0, nullptr, 2, outputs, kBlock, &flags, 0);
        conductor->endBlock(kBlock);
        if (counted)
            allocations += audioThread.count();
    };

    // The first blocks size the lists.
    for (int i = 0; i < 8; ++i)
        block(false);
    const std::string uncounted = varnel::test::uncountedAllocationKinds();
    if (!uncounted.empty()) {
        state.SkipWithError(("the allocation counter misses: " + uncounted).c_str());
        return;
    }
    for (auto _ : state) {
        block(true);
        ++blocks;
    }
    benchmark::DoNotOptimize(dsp->received);
    state.SetItemsProcessed(state.iterations() * kNotesPerBlock);
    state.counters["allocations"] = double(allocations);
    state.counters["segments/block"] = double(dsp->segments) / double(blocks + 8);
    conductor->clearQueues();
}
BENCHMARK(BM_SequencerNotes)
    ->ArgNames({"controlThread", "shuffled"})
    ->Args({int(Path::AudioThread), int(Order::ByFrame)})
    ->Args({int(Path::AudioThread), int(Order::Shuffled)})
    ->Args({int(Path::ControlThread), int(Order::ByFrame)})
    ->Args({int(Path::ControlThread), int(Order::Shuffled)})
    ->Unit(benchmark::kMicrosecond);

} // namespace
BENCHMARK_MAIN();
