// One buffer of a driver-list device on the driver's thread: converting the
// driver's 32-bit integer inputs to float in place, the host callback (which
// here writes a constant), and converting and clamping the outputs back, for
// 2 in / 2 out and 8 in / 8 out at low-latency and large buffer sizes. The
// counter "allocations" must stay 0: the buffer path allocates nothing.
#include "qelDeviceManager/asio/ASIODevice.h"
#include "qelDeviceManager/qelDeviceCallback.h"

#include "TestDriverControl.h"
#include "TestSupport/AllocationCounter.h"
#include "platform/driverlist/AsioDriverList.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <cstdio>
#include <fstream>

namespace {

class ConstantCallback : public qelDeviceCallback
{
public:
    void process(qelAudioDevice*, int32_t, float**, int32_t numOutputs, float** outputs, int32_t frames) override
    {
        for (int32_t c = 0; c < numOutputs; ++c)
            for (int32_t i = 0; i < frames; ++i)
                outputs[c][i] = 0.25f;
    }
    void midiReceived(qelMidiInDevice*, int32_t, const qelMidiMessage&) override {}
    void updateDevices() override {}
};

testDriver::Control* g_control = nullptr;
std::shared_ptr<AsioDriverList> g_list;

void BM_AsioDeviceBuffer(benchmark::State& state)
{
    const int channels = int(state.range(0));
    const int frames = int(state.range(1));
    g_control->numInputs = channels;
    g_control->numOutputs = channels;
    g_control->minSize = 32;
    g_control->maxSize = 4096;
    g_control->preferredSize = frames;
    ASIODevice device("Audio::ASIO::Bench", g_list);
    ConstantCallback callback;
    if (!device.start(&callback)) {
        state.SkipWithError("the device did not start (is the probe program built?)");
        return;
    }
    long allocations = 0;
    int32_t index = 0;
    for (auto _ : state) {
        varnel::test::CountAllocations count;
        g_control->pump(index);
        index ^= 1;
        allocations += count.count();
    }
    device.stop();
    state.counters["allocations"] = double(allocations);
    state.SetItemsProcessed(state.iterations() * frames * channels * 2);
}
BENCHMARK(BM_AsioDeviceBuffer)->Args({2, 64})->Args({2, 1024})->Args({8, 64})->Args({8, 1024});

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const std::string listFile = dir.filePath("drivers.list").toStdString();
    std::ofstream(listFile) << "Bench\t" << ASIO_BENCH_DRIVER << "\n";
    setenv(AsioDriverList::EnvironmentVariable, listFile.c_str(), 1);
    void* library = dlopen(ASIO_BENCH_DRIVER, RTLD_NOW);
    auto control = library ? reinterpret_cast<testDriver::ControlFunction>(dlsym(library, testDriver::ControlSymbol))
                           : nullptr;
    if (!control) {
        std::fprintf(stderr, "Cannot load the test driver %s\n", ASIO_BENCH_DRIVER);
        return 1;
    }
    g_control = control();
    g_list = std::make_shared<AsioDriverList>(listFile);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    g_list.reset();
    return 0;
}
