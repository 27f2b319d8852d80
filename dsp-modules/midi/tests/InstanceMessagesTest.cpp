// The messages a module sends its instance for the other modules ("play",
// "strt", "scal", "nwgr"): the instance hands them to the parts of every
// active patch, from the audio thread without a lock or an allocation, and
// a patch a block no longer holds is never released while a message is
// still being handed to it.
#include "MidiTestRig.h"

#include "K7EngineTest/K7PausePoints.h"
#include "K7EngineTest/K7PatchTestParts.h"

#include "K7Instance/K7Instance.h"
#include "K7Engine/K7ModuleRegistry.h"

#include "TestSupport/AllocationCounter.h"
#include "TestSupport/JoinedThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace instancemessagestest {

std::atomic<int> g_listeners{0};

// Takes the modules' messages and counts them.
class Listener : public K7MidiPart
{
public:
    Listener(qel::INode* parent, qvStreamInfo* info) : K7MidiPart(parent, info) { ++g_listeners; }
    ~Listener() override { --g_listeners; }

    std::atomic<int> plays{0};
    std::atomic<int> lastPlay{-1};
    std::atomic<int> others{0};

protected:
    bool handleData(int id, const void* data, int length) override
    {
        const uint32_t code = uint32_t(id);
        if (code == qvFourCC("play") && length == 1) {
            lastPlay = *static_cast<const uint8_t*>(data);
            ++plays;
            return true;
        }
        if (code == qvFourCC("strt") || code == qvFourCC("scal") || code == qvFourCC("nwgr")) {
            ++others;
            return true;
        }
        return false;
    }
};

struct Rig
{
    Rig()
    {
        miditest::registerTestModules();
        static const bool registered =
            registerModule("TestListener", &k7CreateModule<Listener>, K7ModuleCategory::MidiProcessor);
        (void)registered;
        info.setBlockSize(256);
        instance = std::make_unique<K7Instance>(nullptr, &info);
        instance->prepare(&info);
        arpeggio = make("Arpeggiator");
        listening = make("TestListener");
        instance->setPatchAt(0, arpeggio, K7SlotMixer::Fresh, K7Removal::Now);
        instance->setPatchAt(1, listening, K7SlotMixer::Fresh, K7Removal::Now);
        for (int c = 0; c < 2; ++c) {
            device[c].assign(256, 0.0f);
            pointers[c] = device[c].data();
        }
        process();
    }
    K7Patch* make(const char* type)
    {
        const std::string doc = "<K7Patch Version=\"1.0\">" + miditest::partDocument(type) + "</K7Patch>";
        return instance->createPatch(doc.c_str(), int(doc.size()));
    }
    Listener* listener() const { return dynamic_cast<Listener*>(listening->partModule(0)); }
    void process()
    {
        unsigned flags = 0;
        instance->process(pointers, pointers, 256, &flags, 0);
    }
    bool midi(uint8_t status, uint8_t d1, uint8_t d2)
    {
        const uint8_t event[3] = {status, d1, d2};
        return instance->receiveMidi(event);
    }

    qvStreamInfo info;
    std::unique_ptr<K7Instance> instance;
    K7Patch* arpeggio = nullptr;
    K7Patch* listening = nullptr;
    std::vector<float> device[2];
    float* pointers[2] = {};
};

TEST(K7InstanceMessages, AnArpeggioStartReachesTheOtherPatchWithoutAllocating)
{
    ASSERT_EQ(varnel::test::uncountedAllocationKinds(), "");
    Rig rig;
    ASSERT_NE(rig.listener(), nullptr);
    long allocations = -1;
    {
        varnel::test::CountAllocations counting;
        // The arpeggiator starts on the key and announces "play" 1.
        rig.midi(0x90, 60, 100);
        rig.process();
        allocations = counting.count() + counting.frees();
    }
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(rig.listener()->plays.load(), 1);
    EXPECT_EQ(rig.listener()->lastPlay.load(), 1);

    // The control thread's messages go the same way; one nobody takes is
    // answered false.
    const uint8_t scale[8] = {1, 0, 0, 0, 2, 0, 0, 0};
    EXPECT_TRUE(rig.instance->setData(int(qvFourCC("scal")), scale, 8));
    EXPECT_TRUE(rig.instance->setData(int(qvFourCC("nwgr")), nullptr, 0));
    EXPECT_TRUE(rig.instance->setData(int(qvFourCC("strt")), nullptr, 0));
    EXPECT_EQ(rig.listener()->others.load(), 3);
    rig.instance->deactivatePatch(rig.listening, K7Removal::Now);
    rig.process();
    rig.instance->idle();
    EXPECT_FALSE(rig.instance->setData(int(qvFourCC("nwgr")), nullptr, 0));
}

TEST(K7InstanceMessages, APatchIsNotReleasedWhileAMessageIsHandedToIt)
{
    Rig rig;
    const int listenersBefore = g_listeners.load();
    k7test::PausePoints points;
    points.hold(K7PausePoint::InstanceHandsToPatches, rig.instance.get());
    // The audio thread: a key starts the arpeggio, whose "play" is held on
    // its way through the instance.
    varnel::test::JoinedThread audio([&] { points.release(K7PausePoint::InstanceHandsToPatches); },
                                     [&] { rig.midi(0x90, 60, 100); });
    ASSERT_TRUE(points.waitHeld(K7PausePoint::InstanceHandsToPatches));

    // Meanwhile the control thread takes the listening patch away and
    // idles long enough to take the lists over from a stopped stream.
    EXPECT_TRUE(rig.instance->deactivatePatch(rig.listening, K7Removal::Now));
    for (int i = 0; i < K7Instance::IdlePassesWithoutBlocks + 10; ++i)
        rig.instance->idle();
    EXPECT_EQ(g_listeners.load(), listenersBefore) << "released while a message was on its way to it";
    EXPECT_EQ(rig.instance->patchesAwaitingRelease(), 1);

    points.release(K7PausePoint::InstanceHandsToPatches);
    audio.join();
    rig.process();
    rig.instance->idle();
    EXPECT_EQ(rig.instance->patchesAwaitingRelease(), 0);
    EXPECT_EQ(g_listeners.load(), listenersBefore - 1);
}

// The same message from a third thread (a controller's on a MIDI thread),
// which holds none of the audio side's gates: while it is on its way, the
// control thread takes the patch away, the audio side takes the list
// without it and idle frees what the audio side has left. The list the
// message walks, and the patch on it, stay until the message is through.
TEST(K7InstanceMessages, AMessageFromAThirdThreadWalksAListIdleCannotFreeUnderIt)
{
    Rig rig;
    const int listenersBefore = g_listeners.load();
    k7test::PausePoints points;
    points.hold(K7PausePoint::InstanceHandsToPatches, rig.instance.get());
    varnel::test::JoinedThread midi([&] { points.release(K7PausePoint::InstanceHandsToPatches); },
                                    [&] { rig.instance->setData(int(qvFourCC("nwgr")), nullptr, 0); });
    ASSERT_TRUE(points.waitHeld(K7PausePoint::InstanceHandsToPatches));

    EXPECT_TRUE(rig.instance->deactivatePatch(rig.listening, K7Removal::Now));
    rig.process(); // the audio side takes the list without it
    rig.instance->idle();
    EXPECT_EQ(g_listeners.load(), listenersBefore) << "released while a message was on its way to it";

    points.release(K7PausePoint::InstanceHandsToPatches);
    midi.join();
    EXPECT_EQ(rig.listener()->others.load(), 1) << "the message reached the patch it was handed to";
    rig.instance->idle();
    EXPECT_EQ(g_listeners.load(), listenersBefore - 1);
}

} // namespace instancemessagestest
