#pragma once
// An engine instance on a stereo device for the instance's tests: stream
// information at 48 kHz and 256-frame blocks, the device buffers, and patch
// documents built from the engine's test parts.

#include "K7EngineTest/K7PatchTestParts.h"

#include "K7Instance/K7Clock.h"
#include "K7Instance/K7Instance.h"
#include "K7Engine/K7Patch.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace k7instance_fixtures {

constexpr int kRate = 48000;
constexpr int kBlock = 256;

/// A clock on which every block takes exactly `blockTicks`: the instance
/// reads it once when a block starts and once when it ends. One tick is a
/// microsecond.
class FakeClock : public K7Clock
{
public:
    int64_t ticks() const override
    {
        const bool start = (m_reads++ % 2) == 0;
        if (!start)
            m_now += blockTicks;
        return m_now;
    }
    int64_t frequency() const override { return 1000000; }

    /// The real time of one block, in ticks.
    static int64_t realTimeOfBlock() { return int64_t(kBlock) * 1000000 / kRate; }

    int64_t blockTicks = 0;

private:
    mutable int64_t m_now = 0;
    mutable int64_t m_reads = 0;
};

/// A "K7Patch" document of test parts.
inline std::string patchDocument(std::initializer_list<const char*> types)
{
    std::string doc = "<K7Patch Version=\"1.0\">";
    for (const char* type : types)
        doc += k7test::partDocument(type);
    return doc + "</K7Patch>";
}

template <class Instance = K7Instance>
struct InstanceRig
{
    explicit InstanceRig(const K7Clock* clock = nullptr)
    {
        k7test::registerTestParts();
        info.setSampleRate(float(kRate));
        info.setBlockSize(kBlock);
        info.setOutputChannels(2);
        info.setInputChannels(0);
        instance = std::make_unique<Instance>(nullptr, &info, nullptr, clock);
        instance->prepare(&info);
        for (int c = 0; c < 2; ++c) {
            device[c].assign(kBlock, 0.0f);
            pointers[c] = device[c].data();
        }
    }

    /// A patch of test parts, made by the instance; null when refused.
    K7Patch* make(std::initializer_list<const char*> types = {"TestTone"})
    {
        const std::string doc = patchDocument(types);
        return instance->createPatch(doc.c_str(), int(doc.size()));
    }
    /// A patch of test parts in a slot.
    K7Patch* put(int slot, std::initializer_list<const char*> types = {"TestTone"})
    {
        K7Patch* patch = make(types);
        instance->setPatchAt(slot, patch, K7SlotMixer::Fresh, K7Removal::Now);
        return patch;
    }
    void process(int frames = kBlock)
    {
        unsigned flags = 0;
        instance->process(pointers, pointers, frames, &flags, 0);
    }
    bool midi(uint8_t status, uint8_t d1, uint8_t d2)
    {
        const uint8_t event[3] = {status, d1, d2};
        return instance->receiveMidi(event);
    }
    template <class T = k7test::TestPart>
    static T* part(K7Patch* patch, int index = 0)
    {
        return dynamic_cast<T*>(patch->partModule(index));
    }

    qvStreamInfo info;
    std::vector<float> device[2];
    float* pointers[2] = {};
    std::unique_ptr<Instance> instance;
};

} // namespace k7instance_fixtures
