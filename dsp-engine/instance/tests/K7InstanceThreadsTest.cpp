// The instance's patch list between the control thread and a running
// processing thread: slots changed while blocks run (no allocation on the
// processing thread), a patch deactivated while a block still walks it,
// idle's turn at the lists of a stopped stream, which never overlaps a
// block, the voices of patches that go after the last block, and a solo
// set from a third thread.

#include "K7InstanceFixtures.h"

#include "K7EngineTest/K7PausePoints.h"

#include "K7Instance/K7InstanceParameters.h"
#include "K7Engine/K7PatchParameters.h"
#include "K7Engine/K7VoiceManager.h"

#include "TestSupport/AllocationCounter.h"
#include "TestSupport/JoinedThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace k7instance_fixtures;

namespace instance_threads {

namespace IP = K7InstanceParameter;
namespace PP = K7PatchParameter;

using Rig = InstanceRig<>;

using k7test::finishesInTime;

/// A patch whose part holds two voices, after blocks ran.
K7Patch* playTwoNotes(Rig& rig, int slot)
{
    K7Patch* patch = rig.put(slot, {"TestVoices"});
    rig.process();
    rig.midi(0x90, 60, 100);
    rig.midi(0x90, 64, 100);
    rig.process();
    return patch;
}

TEST(K7InstanceThreads, SlotsChangeWhileBlocksRun)
{
    const std::string uncounted = varnel::test::uncountedAllocationKinds();
    ASSERT_EQ(uncounted, "") << "the allocation counter misses allocations";

    const int partsBefore = k7test::liveParts().load();
    {
        Rig rig;
        rig.put(0);
        // Taken and settled before counting: the first blocks adopt.
        for (int i = 0; i < 4; ++i)
            rig.process();

        std::atomic<bool> stop{false};
        std::atomic<long> allocations{0};
        std::atomic<int> blocks{0};
        varnel::test::JoinedThread audio([&] { stop.store(true, std::memory_order_release); }, [&] {
            varnel::test::CountAllocations counted;
            while (!stop.load(std::memory_order_acquire)) {
                rig.process();
                const uint8_t note[3] = {0x90, uint8_t(48 + (blocks.load() & 15)), 100};
                rig.instance->receiveMidi(note);
                blocks.fetch_add(1, std::memory_order_relaxed);
            }
            allocations = counted.count() + counted.frees();
        });

        for (int round = 0; round < 200; ++round) {
            const int slot = round % 4;
            K7Patch* patch = rig.make({"TestTone", "TestGain"});
            ASSERT_NE(patch, nullptr);
            rig.instance->setPatchAt(slot, patch, round % 3 ? K7SlotMixer::KeepOld : K7SlotMixer::Fresh,
                                     round % 2 ? K7Removal::Fading : K7Removal::Now);
            if (round % 7 == 0)
                rig.instance->deactivatePatch(rig.instance->patchAt((slot + 1) % 4), K7Removal::Now);
            rig.instance->setMasterParameter(IP::MasterVolume, float(round % 10) / 10.0f);
            rig.instance->idle();
        }
        // Let the audio thread take the newest list before it stops.
        const int seen = blocks.load();
        while (blocks.load() < seen + 4)
            std::this_thread::yield();
        stop.store(true, std::memory_order_release);
        audio.join();

        EXPECT_EQ(allocations.load(), 0) << "the processing thread allocated or freed";
        EXPECT_TRUE(rig.instance->listAdopted());
        rig.instance->idle();
        EXPECT_EQ(rig.instance->patchesAwaitingRelease(), 0);
        EXPECT_LE(rig.instance->activeCount(), 4);
    }
    EXPECT_EQ(k7test::liveParts().load(), partsBefore) << "every patch was released";
}

TEST(K7InstanceThreads, APatchABlockStillWalksIsNotReleased)
{
    Rig rig;
    K7Patch* leaving = rig.put(0);
    K7Patch* staying = rig.put(1);
    rig.process();
    const int partsBefore = k7test::liveParts().load();

    k7test::PausePoints points;
    points.hold(K7PausePoint::InstancePatchesPinned, rig.instance.get());
    varnel::test::JoinedThread audio([&] { points.release(K7PausePoint::InstancePatchesPinned); },
                                     [&] { rig.process(); });
    ASSERT_TRUE(points.waitHeld(K7PausePoint::InstancePatchesPinned));

    // The block holds the list with both patches.
    EXPECT_TRUE(rig.instance->deactivatePatch(leaving, K7Removal::Now));
    for (int i = 0; i < 3; ++i)
        rig.instance->idle();
    EXPECT_EQ(rig.instance->patchesAwaitingRelease(), 1);
    EXPECT_EQ(k7test::liveParts().load(), partsBefore) << "released under a running block";

    points.release(K7PausePoint::InstancePatchesPinned);
    audio.join();
    // That block took no list during its walk; the next one does.
    rig.process();
    rig.instance->idle();
    EXPECT_EQ(rig.instance->patchesAwaitingRelease(), 0);
    EXPECT_EQ(k7test::liveParts().load(), partsBefore - 1);
    EXPECT_EQ(rig.instance->activeCount(), 1);
    EXPECT_EQ(rig.instance->patchAt(1), staying);
}

TEST(K7InstanceThreads, IdleNeverTakesTheListsBesideARunningBlock)
{
    Rig rig;
    rig.put(0);
    rig.process();

    k7test::PausePoints points;
    points.hold(K7PausePoint::InstancePatchesPinned, rig.instance.get());
    varnel::test::JoinedThread audio([&] { points.release(K7PausePoint::InstancePatchesPinned); },
                                     [&] { rig.process(); });
    ASSERT_TRUE(points.waitHeld(K7PausePoint::InstancePatchesPinned));
    // A block that takes as long as many idle passes: idle counts past its
    // bound, but the block holds the gate.
    rig.put(1);
    for (int i = 0; i < 3 * K7Instance::IdlePassesWithoutBlocks; ++i)
        rig.instance->idle();
    EXPECT_EQ(points.passes(K7PausePoint::InstanceIdleClaimed), 0);
    EXPECT_FALSE(rig.instance->listAdopted());
    points.release(K7PausePoint::InstancePatchesPinned);
    audio.join();
}

TEST(K7InstanceThreads, ABlockArrivingWhileIdleServesAStoppedStreamIsSkipped)
{
    Rig rig;
    K7Patch* patch = rig.put(0);
    rig.process();
    auto* tone = Rig::part(patch);
    ASSERT_NE(tone, nullptr);

    // The stream stops; a new patch waits for a block that does not come.
    K7Patch* added = rig.put(1);
    for (int i = 0; i < K7Instance::IdlePassesWithoutBlocks - 1; ++i)
        rig.instance->idle();
    EXPECT_FALSE(rig.instance->listAdopted());

    k7test::PausePoints points;
    points.hold(K7PausePoint::InstanceIdleClaimed, rig.instance.get());
    varnel::test::JoinedThread control([&] { points.release(K7PausePoint::InstanceIdleClaimed); }, [&] {
        rig.instance->idle();
        rig.instance->idle();
    });
    ASSERT_TRUE(points.waitHeld(K7PausePoint::InstanceIdleClaimed));

    // The stream resumes right then: its block keeps out.
    const int blocksBefore = tone->blocks();
    rig.process();
    EXPECT_EQ(rig.instance->skippedCalls(), 1);
    EXPECT_EQ(tone->blocks(), blocksBefore);
    EXPECT_FALSE(rig.midi(0x90, 60, 100)) << "events too";

    points.release(K7PausePoint::InstanceIdleClaimed);
    control.join();
    EXPECT_TRUE(rig.instance->listAdopted()) << "idle took the list of the stopped stream";

    rig.process();
    EXPECT_EQ(tone->blocks(), blocksBefore + 1);
    EXPECT_GT(Rig::part(added)->blocks(), 0);
    EXPECT_EQ(rig.instance->skippedCalls(), 2);
}

/// Toggles a patch's Solo from inside the audio side's walk, as a controller
/// assignment driven by MIDI does there.
struct SoloFromTheAudioSide
{
    static inline std::atomic<K7Patch*> soloist{nullptr};
    static inline int toggles = 0; // the audio thread's alone
    static void hook(K7PausePoint point, const void*)
    {
        if (point != K7PausePoint::InstancePatchesPinned)
            return;
        if (K7Patch* patch = soloist.load(std::memory_order_acquire))
            patch->setParameter(PP::Solo, (toggles++ & 1) ? 1.0f : 0.0f);
    }
};

TEST(K7InstanceThreads, SoloFromTheProcessingThreadMeetsSlotChanges)
{
    Rig rig;
    K7Patch* soloist = rig.put(0);
    rig.put(1);
    rig.process();
    SoloFromTheAudioSide::soloist.store(soloist, std::memory_order_release);
    K7Pause::set(&SoloFromTheAudioSide::hook);
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        while (!stop.load(std::memory_order_acquire))
            rig.process();
    });
    for (int round = 0; round < 100; ++round) {
        rig.put(2 + round % 2);
        rig.instance->idle();
    }
    stop.store(true, std::memory_order_release);
    audio.join();
    K7Pause::set(nullptr);
    SoloFromTheAudioSide::soloist.store(nullptr, std::memory_order_release);
    soloist->setParameter(PP::Solo, 0.0f);
    rig.process();
    EXPECT_FALSE(rig.instance->soloActive());
}

// The stream stops after its last block without anyone saying so, and a
// patch that still holds voices is deactivated. Idle, which takes the lists
// of a stopped stream over, frees the patch and its voices without waiting
// for a block; when the stream resumes, blocks run as before.
TEST(K7InstanceThreads, IdleOfAStoppedStreamFreesAPatchsVoicesWithoutWaitingForABlock)
{
    Rig rig;
    K7Patch* patch = playTwoNotes(rig, 0);
    K7VoiceManager& pool = rig.instance->voiceManager();
    ASSERT_EQ(pool.activeCount(), 2);
    ASSERT_TRUE(pool.audioRunning());

    ASSERT_TRUE(rig.instance->deactivatePatch(patch, K7Removal::Now));
    const bool inTime = finishesInTime(
        [&] {
            for (int i = 0; i <= K7Instance::IdlePassesWithoutBlocks + 1; ++i)
                rig.instance->idle();
        },
        [&] { pool.setAudioRunning(false); });
    EXPECT_TRUE(inTime) << "idle waited for a block that never came";
    EXPECT_EQ(rig.instance->patchesAwaitingRelease(), 0);
    EXPECT_EQ(pool.activeCount(), 0);

    playTwoNotes(rig, 1);
    EXPECT_TRUE(pool.audioRunning());
    EXPECT_EQ(pool.activeCount(), 2);
}

// No block runs once the instance goes: its patches' voices are freed at
// once, not left to a block that will not come.
TEST(K7InstanceThreads, AnInstanceGoingAfterItsLastBlockFreesItsVoicesAtOnce)
{
    Rig rig;
    playTwoNotes(rig, 0);
    K7VoiceManager& pool = rig.instance->voiceManager();
    ASSERT_TRUE(pool.audioRunning());
    const bool inTime = finishesInTime([&] { rig.instance.reset(); }, [&] { pool.setAudioRunning(false); });
    EXPECT_TRUE(inTime) << "the instance waited for a block at its end";
}

// A patch's solo set from a third thread (a controller learnt on a MIDI
// thread) reads the list the audio side took last, while the control
// thread deactivates another patch and idle frees what the audio side has
// left: that list, and the patch it still holds, stay until the read is over.
TEST(K7InstanceThreads, ASoloFromAThirdThreadReadsAListIdleCannotFreeUnderIt)
{
    Rig rig;
    K7Patch* soloist = rig.put(0);
    K7Patch* leaving = rig.put(1);
    rig.process();
    const int partsBefore = k7test::liveParts().load();

    k7test::PausePoints points;
    points.hold(K7PausePoint::InstanceSoloReads, rig.instance.get());
    varnel::test::JoinedThread learn([&] { points.release(K7PausePoint::InstanceSoloReads); },
                                     [&] { soloist->setParameter(PP::Solo, 1.0f); });
    ASSERT_TRUE(points.waitHeld(K7PausePoint::InstanceSoloReads));
    EXPECT_TRUE(rig.instance->deactivatePatch(leaving, K7Removal::Now));
    rig.process(); // the audio side takes the list without it
    rig.instance->idle();
    EXPECT_EQ(k7test::liveParts().load(), partsBefore) << "freed under the solo's read";

    points.release(K7PausePoint::InstanceSoloReads);
    learn.join();
    rig.instance->idle();
    EXPECT_EQ(k7test::liveParts().load(), partsBefore - 1);
    EXPECT_TRUE(rig.instance->soloActive());
}

} // namespace instance_threads
