// The endpoint audio thread's own cost per period, through ALSA's "null"
// PCM, which takes every frame at once: waiting for the period, asking the
// free room, calling a client that writes a constant, interleaving and
// writing the block. With nothing to pace it the thread runs as fast as its
// own work allows, so frames per second here divided by the sample rate is
// how much faster than real time the path is. Buffer sizes from 64 frames
// (the smallest offered at a 1 ms minimum period) to 2048.
#include "qelDeviceManager/WASAPI/WASAPIDevice.h"
#include "qelDeviceManager/WASAPI/WASAPIEnumerator.h"
#include "qelDeviceManager/qelDeviceCallback.h"

#include "platform/endpointaudio/AlsaEndpointApi.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

namespace {

class ConstantClient : public qelDeviceCallback
{
public:
    void process(qelAudioDevice*, int32_t, float**, int32_t numOutputs, float** outputs, int32_t frames) override
    {
        for (int32_t ch = 0; ch < numOutputs; ++ch)
            for (int32_t i = 0; i < frames; ++i)
                outputs[ch][i] = 0.25f;
        rendered.fetch_add(frames, std::memory_order_release);
    }
    void midiReceived(qelMidiInDevice*, int32_t, const qelMidiMessage&) override {}
    void updateDevices() override {}

    std::atomic<int64_t> rendered{0};
};

void BM_EndpointPeriodThroughNullPcm(benchmark::State& state)
{
    const int frames = int(state.range(0));
    auto api = std::make_shared<endpointaudio::AlsaEndpointApi>(std::vector<std::string>{"null"});
    std::vector<std::shared_ptr<endpointaudio::Endpoint>> endpoints;
    api->enumerate(endpoints); // the extra PCM comes last
    const std::string id = "Audio::WASAPI::" + endpoints.back()->friendlyName();
    qel::refptr<WASAPIEnumerator> enumerator(new WASAPIEnumerator(nullptr, api));
    enumerator->deviceIds();
    qel::refptr<WASAPIAudioOutDevice> device(dynamic_cast<WASAPIAudioOutDevice*>(enumerator->createDevice(id)));
    if (!device || device->sampleRate() <= 0) {
        state.SkipWithError("ALSA's null PCM cannot be opened here");
        return;
    }
    if (!device->setBufferSize(frames)) {
        state.SkipWithError("size not offered");
        return;
    }
    ConstantClient client;
    device->start(&client);
    const int64_t first = client.rendered.load(std::memory_order_acquire);
    int64_t seen = first;
    for (auto _ : state) {
        int64_t now;
        while ((now = client.rendered.load(std::memory_order_acquire)) < seen + frames)
            std::this_thread::yield();
        seen = now;
    }
    device->stop();
    state.counters["frames/s"] =
        benchmark::Counter(double(seen - first), benchmark::Counter::kIsRate);
    state.counters["rate"] = device->sampleRate();
}
BENCHMARK(BM_EndpointPeriodThroughNullPcm)->Arg(64)->Arg(256)->Arg(1024)->Arg(2048)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
