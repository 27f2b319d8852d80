// Device rescans and the headless output: reading a known-device list of 50
// entries, identifying 10 audio endpoints and 10 MIDI ports (what a rescan
// after a USB event costs on the GUI thread), and how many 512-frame blocks
// per second the fake file device writes when nothing paces it.
#include "qelDeviceIdentifier/KnownDeviceList.h"
#include "qelDeviceIdentifier/qelDeviceIdentifier.h"
#include "qelDeviceIdentifier/qelIdentifiedDevice.h"
#include "qelDeviceManager/EndpointEnumerator.h"
#include "qelDeviceManager/FakeToFile/FakeAudioToFileDevice.h"
#include "qelDeviceManager/FakeToFile/FakeDevicePacer.h"
#include "qelDeviceManager/qelDevice.h"
#include "qelDeviceManager/qelDeviceCallback.h"
#include "qelDeviceManager/qelDeviceManager.h"
#include "qelDeviceManagerTestSupport/FakeDeviceRun.h"
#include "qelDeviceManagerTestSupport/TestDevices.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

// Three benchmarks share this program. The first two work on one generated XML list, written to a
// temporary directory on first use: one only reads it, the other identifies devices against it,
// with enumerators that make up their ids in place of real hardware. The made-up ids and names
// follow the numbering of the list's entries, so the two must change together. The third needs no
// list and runs a fake output device with a pacer that does not hold it back.
constexpr int kKnownEntries = 50;
constexpr int kEndpoints = 10;
constexpr int kMidiDevices = 5; // an input and an output each

// Entry i gets the ids 0x1000 + i and 0x2000 + i as four hex digits, and the name "Device i":
// entry 10 has 0x100a, 0x200a and "Device 10". BenchEndpoints builds its USB ids by the same sums,
// and BenchPorts uses the same names.
QByteArray benchKnownDevices()
{
    QByteArray xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE KnownDevices>\n<KnownDevices>\n";
    for (int i = 0; i < kKnownEntries; ++i) {
        xml += QStringLiteral("<Device vendorId=\"0x%1\" deviceId=\"0x%2\" type=\"usb\" realName=\"Device %3\" "
                              "hasMidiKeyboard=\"true\">\n"
                              "<class name=\"midi\"><property name=\"driverNamePattern\" value=\"Device %3\"/></class>\n"
                              "<class name=\"audio\"><property name=\"Inputs\" value=\"2\"/>"
                              "<property name=\"Outputs\" value=\"4\"/></class>\n"
                              "<info><property name=\"Maker\" value=\"Maker %3\"/></info>\n</Device>\n")
                   .arg(0x1000 + i, 4, 16, QChar('0'))
                   .arg(0x2000 + i, 4, 16, QChar('0'))
                   .arg(i)
                   .toUtf8();
    }
    return xml + "</KnownDevices>\n";
}

class BenchEndpoints : public EndpointEnumerator
{
public:
    using EndpointEnumerator::EndpointEnumerator;
    std::vector<std::string> deviceIds() override
    {
        std::vector<std::string> ids;
        for (int i = 0; i < kEndpoints; ++i)
            ids.push_back(i % 2 ? "Audio::WASAPI::Speakers " + std::to_string(i)
                                : QStringLiteral("Audio::WASAPI::Line %1&DEVICEID&USB&%2:%3")
                                      .arg(i)
                                      .arg(0x1000 + i, 4, 16, QChar('0'))
                                      .arg(0x2000 + i, 4, 16, QChar('0'))
                                      .toStdString());
        return ids;
    }
    qelDevice* createDevice(const std::string& id) override { return new deviceTestSupport::TestAudioDevice(id); }
    // The same for every endpoint, so only the id tells them apart.
    std::string deviceDisplayName(const std::string&) override { return "Speakers"; }
};

class BenchPorts : public DeviceEnumerator
{
public:
    using DeviceEnumerator::DeviceEnumerator;
    std::vector<std::string> deviceIds() override
    {
        // All inputs come first, then all outputs: "Midi::In::Device 0" to "Midi::In::Pad 4 MIDI",
        // then the same five names under "Midi::Out::".
        std::vector<std::string> ids;
        // Three known devices and two that are guessed from their names.
        for (const char* kind : {"Midi::In::", "Midi::Out::"})
            for (int i = 0; i < kMidiDevices; ++i)
                ids.push_back(kind + (i < 3 ? "Device " + std::to_string(i) : "Pad " + std::to_string(i) + " MIDI"));
        return ids;
    }
    qelDevice* createDevice(const std::string& id) override
    {
        // True only when the id starts with the prefix, as the search may match at position 0
        // alone; any other id makes an input.
        if (id.rfind("Midi::Out::", 0) == 0)
            return new deviceTestSupport::TestMidiOut("out");
        return new deviceTestSupport::TestMidiIn("in");
    }
};

struct IdentifierFixture
{
    QTemporaryDir dir;
    std::string path;
    IdentifierFixture()
    {
        // The file is closed when this local goes at the end of the constructor, so the list is
        // complete on disk before a benchmark opens it.
        QFile file(dir.filePath("KnownDevices.xml"));
        file.open(QIODevice::WriteOnly);
        file.write(benchKnownDevices());
        path = file.fileName().toStdString();
    }
};

IdentifierFixture& identifierFixture()
{
    // Built on the first call and kept until exit, so the directory outlives every benchmark that
    // holds its path.
    static IdentifierFixture fixture;
    return fixture;
}

void BM_ReadKnownDevices50(benchmark::State& state)
{
    // Fetched before the loop, so that writing the list is not timed.
    const std::string& path = identifierFixture().path;
    for (auto _ : state)
        benchmark::DoNotOptimize(qelKnownDeviceList::read(path));
}
BENCHMARK(BM_ReadKnownDevices50)->Unit(benchmark::kMicrosecond);

// One rescan: all devices identified afresh (10 endpoints, 10 ports).
void BM_IdentifyAllDevices(benchmark::State& state)
{
    // The manager gets its enumerators through these factories, which is how the made-up devices
    // take the place of the system's.
    qelDeviceBackends backends;
    backends.wasapi = [](qelDeviceManager* m) { return new BenchEndpoints(m); };
    backends.midi = [](qelDeviceManager* m) { return new BenchPorts(m); };
    qelDeviceManager manager(nullptr, backends);
    // Holds a pointer to the manager, so it is declared after it and destroyed first. Setting up
    // both stays outside the timing.
    qelDeviceIdentifier identifier(&manager, identifierFixture().path);
    for (auto _ : state) {
        const auto devices = identifier.devices();
        benchmark::DoNotOptimize(devices.data());
    }
}
BENCHMARK(BM_IdentifyAllDevices)->Unit(benchmark::kMicrosecond);

// Blocks of 512 frames written per second by a free-running fake device; a
// real-time run at 48 kHz needs 94.
void BM_FakeDeviceFreeRunningBlocks(benchmark::State& state)
{
    // Declared before the device, so the directory is still there when the device lets go of its
    // file.
    QTemporaryDir dir;
    qel::refptr<FakeAudioToFileDevice> device(new FakeAudioToFileDevice(nullptr, dir.filePath("bench.wav")));
    device->setPacer(std::make_unique<FreeRunningBlockPacer>());
    deviceTestSupport::BlockCountingCallback callback(0.25f);
    constexpr int64_t kBlocksPerRun = 1000;
    int64_t total = 0;
    for (auto _ : state) {
        // Without this, the blocks of the previous run would count towards the wait in this one.
        callback.resetCount();
        device->start(&callback);
        const bool ran = callback.waitForBlocks(kBlocksPerRun);
        // Comes before the check of ran, so the device is stopped on the failure path too, before
        // the callback on this stack frame goes.
        device->stop();
        if (!ran) {
            state.SkipWithError("the device stopped rendering");
            break;
        }
        // Adds the callback's own count rather than kBlocksPerRun, since an unpaced device can
        // render more blocks before stop() takes hold.
        total += callback.blocks();
    }
    // Gives blocks per second: 9,400 would be about 100 times real time. Starting and stopping the
    // device is part of the time.
    state.SetItemsProcessed(total);
}
// Wall clock, because this thread spends the run waiting for blocks and its own CPU time would say
// little about the device.
BENCHMARK(BM_FakeDeviceFreeRunningBlocks)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Every start and every found device writes a debug line.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        // Drops debug lines alone, so that they neither cost time in the loops nor break up the
        // results; warnings and worse still reach stderr.
        if (type != QtDebugMsg)
            fprintf(stderr, "%s\n", qPrintable(text));
    });
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
