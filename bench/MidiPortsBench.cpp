// The MIDI devices' own costs, over the fake ports: a short message from the
// port's callback to the host's callback (the path every key press and
// controller move takes), a 600-byte System Exclusive dump assembled from
// three buffers, send() on the calling thread (what a controller script or
// the GUI pays per outgoing message) and the tempo-sync clock: one turn of
// both clock buffers on the stream's simulated clock.
#include "qelDeviceManager/midi/midiDeviceEnumerator.h"
#include "qelDeviceManager/qelDevice.h"
#include "qelDeviceManager/qelDeviceCallback.h"
#include "qelUtils/qelMidiMessage.h"

#include "platform/midiports/FakeMidiPorts.h"

#include <QCoreApplication>
#include <QtGlobal>

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

namespace {

class CountingCallback : public qelDeviceCallback
{
public:
    void process(qelAudioDevice*, int32_t, float**, int32_t, float**, int32_t) override {}
    void updateDevices() override {}
    void midiReceived(qelMidiInDevice*, int32_t, const qelMidiMessage& message) override
    {
        bytes += message.bytes.size();
    }
    size_t bytes = 0;
};

struct BenchRig
{
    BenchRig() : ports(std::make_shared<platform::FakeMidiPorts>()), enumerator(new midiDeviceEnumerator(nullptr, ports))
    {
        ports->setInputs({{"Keys", false, false}});
        ports->setOutputs({{"Synth", false, false}});
    }
    std::shared_ptr<platform::FakeMidiPorts> ports;
    qel::refptr<midiDeviceEnumerator> enumerator;
};

void quietLog(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type != QtDebugMsg)
        fprintf(stderr, "%s\n", qPrintable(text));
}

void BM_InputShortMessage(benchmark::State& state)
{
    BenchRig rig;
    qel::refptr<qelMidiInDevice> input(dynamic_cast<qelMidiInDevice*>(rig.enumerator->createDevice("Midi::In::Keys")));
    CountingCallback callback;
    input->start(&callback);
    auto port = rig.ports->input(0);
    uint32_t note = 0;
    for (auto _ : state) {
        port->feedPacked(0x400090u | ((note++ & 0x7F) << 8));
    }
    benchmark::DoNotOptimize(callback.bytes);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InputShortMessage);

void BM_InputSysEx600(benchmark::State& state)
{
    BenchRig rig;
    qel::refptr<qelMidiInDevice> input(dynamic_cast<qelMidiInDevice*>(rig.enumerator->createDevice("Midi::In::Keys")));
    CountingCallback callback;
    input->start(&callback);
    auto port = rig.ports->input(0);
    std::vector<unsigned char> dump(600, 0x11);
    dump.front() = 0xF0;
    dump.back() = 0xF7;
    for (auto _ : state)
        port->feedLong(dump);
    benchmark::DoNotOptimize(callback.bytes);
    state.SetBytesProcessed(state.iterations() * int64_t(dump.size()));
}
BENCHMARK(BM_InputSysEx600);

void BM_OutputSend(benchmark::State& state)
{
    BenchRig rig;
    // The stream plays at once, so the send thread drains as it can.
    rig.ports->setStreamClock(platform::FakeMidiStream::Clock::Immediate);
    qel::refptr<qelMidiOutDevice> output(dynamic_cast<qelMidiOutDevice*>(rig.enumerator->createDevice("Midi::Out::Synth")));
    const qelMidiMessage message(0x90, 0x40, 0x60);
    for (auto _ : state)
        output->send(message);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OutputSend);

void BM_TempoSyncTwoBuffers(benchmark::State& state)
{
    BenchRig rig;
    qel::refptr<qelMidiOutDevice> output(dynamic_cast<qelMidiOutDevice*>(rig.enumerator->createDevice("Midi::Out::Synth")));
    auto stream = rig.ports->stream(0);
    output->startTempoSync(120.0);
    size_t target = 0;
    for (auto _ : state) {
        // 200 clocks: both buffers played and handed back to the sync thread.
        target += 200;
        while (stream->playedCount() < target) {
            stream->waitForQueued(1, std::chrono::seconds(5));
            stream->advance(1e9);
        }
    }
    state.SetItemsProcessed(int64_t(target));
}
BENCHMARK(BM_TempoSyncTwoBuffers)->Iterations(200);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(quietLog);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
