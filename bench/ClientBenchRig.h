#pragma once
// What the client benchmarks (ClientBench, ClientIdleBench) share: a client
// with its control layer on a state map of its own, a fixed-rate device at
// 48 kHz in 512-frame blocks, stereo buffers, and one audio callback of the
// client on them. Deleting the rig deletes the client, then the device and
// the map; what the client's channels hold (their DSPs) is made before the
// rig so that it outlives the client.

#include "VEXAClient.h"
#include "VEXAPlaybackTest/FixedRateDevice.h"

#include "StateMap/StateMap.h"
#include "StateMap/TranslatorFactory.h"

#include <vector>

namespace clientbench {

constexpr int kRate = 48000;
constexpr int kBlock = 512;

class ClientBenchRig
{
public:
    ClientBenchRig()
    {
        client->initControlLayer();
        device = new mixertest::FixedRateDevice("Audio::Bench", kRate, kBlock, 2);
        for (auto& buffer : buffers)
            buffer.assign(kBlock, 0.0f);
        for (int c = 0; c < 2; ++c) {
            inputs[c] = buffers[c].data();
            outputs[c] = buffers[2 + c].data();
        }
    }
    ~ClientBenchRig() { delete client; }
    ClientBenchRig(const ClientBenchRig&) = delete;
    ClientBenchRig& operator=(const ClientBenchRig&) = delete;

    /// One audio callback of kBlock frames.
    void block() { client->process(device.get(), 2, inputs, 2, outputs, kBlock); }

    qel::refptr<TranslatorFactory> factory{new TranslatorFactory};
    qel::refptr<StateMap> map{new StateMap(factory.get())};
    VEXAClient* const client = new VEXAClient(nullptr, nullptr, map.get(), nullptr);
    qel::refptr<mixertest::FixedRateDevice> device;
    std::vector<float> buffers[4];
    float* inputs[2] = {};
    float* outputs[2] = {};
};

} // namespace clientbench
