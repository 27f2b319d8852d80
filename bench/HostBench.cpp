// The host's share of every audio block, on the device thread: clearing the
// outputs, routing an 8-channel device to one pair and cutting the buffer
// into blocks of 1024 frames, with a client that renders nothing (the
// client's own work is the engine's benchmarks' business). Buffer sizes from
// a low-latency 64 frames to the 4096 frames cut into four. Also the cost of
// a start and an end on the GUI thread: restoring "DeviceConfiguration.xml"
// and saving it again.
#include "qelHost/qelClient.h"
#include "qelHost/qelHost.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "qelDeviceManager/DeviceEnumerator.h"
#include "qelDeviceManager/qelDevice.h"
#include "qelDeviceManager/qelDeviceManager.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

namespace {

constexpr int kOutputs = 8;

class BenchDevice : public qelAudioDevice
{
public:
    std::string name() const override { return "Audio::ASIO::Bench"; }
    int numInputChannels() const override { return 0; }
    int numOutputChannels() const override { return kOutputs; }
    std::vector<int> sampleRates() const override { return {48000}; }
    std::vector<int> bufferSizes() const override { return {64, 256, 1024, 4096}; }
    bool setSampleRate(int) override { return true; }
    bool setBufferSize(int) override { return true; }
    int sampleRate() const override { return 48000; }
    int bufferSize() const override { return 256; }
    bool start(qelDeviceCallback*) override { return true; }
    bool restart() override { return true; }
    void stop() override {}
};

class BenchBackend : public DeviceEnumerator
{
public:
    using DeviceEnumerator::DeviceEnumerator;
    std::vector<std::string> deviceIds() override { return {"Audio::ASIO::Bench"}; }
    qelDevice* createDevice(const std::string& id) override
    {
        return id == "Audio::ASIO::Bench" ? new BenchDevice : nullptr;
    }
};

class SilentClient : public qelClient
{
public:
    using qelClient::qelClient;
    void process(qelAudioDevice*, int32_t, float**, int32_t numOutputs, float** outputs, int32_t frames) override
    {
        benchmark::DoNotOptimize(outputs[numOutputs - 1][frames - 1]);
    }
    void midiReceived(qelMidiInDevice*, int32_t, const qelMidiMessage&) override {}
    void createKeyboardController(std::vector<qel::refptr<qelIdentifiedDevice>>) override {}
    void removeKeyboardControllers() override {}
    std::string scriptedDeviceProperty(std::string, std::string) override { return {}; }
};

qelDeviceBackends benchBackends()
{
    qelDeviceBackends backends;
    backends.asio = [](qelDeviceManager* m) { return new BenchBackend(m); };
    return backends;
}

void BM_HostDeviceBuffer(benchmark::State& state)
{
    const int frames = int(state.range(0));
    QTemporaryDir dir;
    qelHost host({{"UserDataDir", dir.path().toStdString()}});
    SilentClient client(&host);
    host.initDevices(benchBackends());
    auto* pairs = qobject_cast<StringListTranslator*>(
        host.stateMap()->property("/Host/Routing/OutChannelRouting")->translator());
    pairs->setCurrentIdx(1);

    std::vector<std::vector<float>> buffers(kOutputs, std::vector<float>(size_t(frames)));
    std::vector<float*> outputs;
    for (auto& b : buffers)
        outputs.push_back(b.data());
    for (auto _ : state) {
        host.process(nullptr, 0, nullptr, kOutputs, outputs.data(), frames);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(BM_HostDeviceBuffer)->Arg(64)->Arg(256)->Arg(1024)->Arg(4096);

void BM_HostRestoreAndSave(benchmark::State& state)
{
    QTemporaryDir dir;
    const std::map<std::string, std::string> settings{{"UserDataDir", dir.path().toStdString()}};
    {
        qelHost first(settings);
        first.initDevices(benchBackends());
    }
    for (auto _ : state) {
        qelHost host(settings);
        benchmark::DoNotOptimize(host.stateMap().get());
    }
}
BENCHMARK(BM_HostRestoreAndSave)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The identification warns about the missing known-device list on every
    // start.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type == QtCriticalMsg || type == QtFatalMsg)
            fprintf(stderr, "%s\n", qPrintable(text));
    });
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
