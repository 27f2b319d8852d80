// The patch's hand-overs between the control thread and the audio thread,
// each with the interleaving that breaks it forced by a pause point: the
// reset of a bypassed part at idle, the pitch state such a part missed, the
// held notes and the last controller handed out while the audio thread
// changes them, knob changes from several threads, and meter reads while
// the audio thread raises the peaks.

#include "K7EngineTest/K7PatchRig.h"
#include "K7EngineTest/K7PausePoints.h"

#include "K7Engine/K7ModuleRegistry.h"
#include "K7Engine/K7VoiceManager.h"

#include "TestSupport/JoinedThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

using namespace k7test;

namespace patch_threads {

namespace P = K7PatchParameter;

const HeldNotes* heldNotesOf(PatchRig& rig)
{
    int length = 0;
    const void* data = rig.patch->getData(K7Patch::HeldNotesData, length);
    return length == int(sizeof(HeldNotes)) ? static_cast<const HeldNotes*>(data) : nullptr;
}

const K7Patch::LastControllerData* lastControllerOf(PatchRig& rig)
{
    int length = 0;
    const void* data = rig.patch->getData(K7Patch::LastController, length);
    return length == int(sizeof(K7Patch::LastControllerData))
               ? static_cast<const K7Patch::LastControllerData*>(data)
               : nullptr;
}

/// Calls a part gets while idle resets it, and the hold inside that reset.
struct ResetHold
{
    static inline std::atomic<bool> armed{false};
    static inline std::atomic<bool> inside{false};
    static inline std::atomic<bool> resume{false};
    static inline std::atomic<int> callsDuringReset{0};

    static void reset()
    {
        armed = false;
        inside = false;
        resume = false;
        callsDuringReset = 0;
    }
};

/// A gain whose reset, once armed, waits inside prepare until the test lets
/// it go, and that counts every call it gets while that reset runs.
class ResetWatch : public TestGain
{
public:
    using TestGain::TestGain;

    bool prepare(qvStreamInfo* info) override
    {
        noteCall();
        if (ResetHold::armed.exchange(false)) {
            ResetHold::inside = true;
            while (!ResetHold::resume.load())
                std::this_thread::yield();
            ResetHold::inside = false;
        }
        return TestGain::prepare(info);
    }
    bool setData(int id, const void* data, int length) override
    {
        noteCall();
        return TestGain::setData(id, data, length);
    }
    void streamInfoChanged(int flags, double) override
    {
        noteCall();
        m_streamFlags |= flags;
    }
    bool receiveMidi(const uint8_t* event) override
    {
        noteCall();
        return TestGain::receiveMidi(event);
    }
    void process(float** buffers, float** out, int frames, unsigned* flags, int offset) override
    {
        noteCall();
        TestGain::process(buffers, out, frames, flags, offset);
    }

    int streamFlags() const { return m_streamFlags; }

private:
    static void noteCall()
    {
        if (ResetHold::inside.load())
            ResetHold::callsDuringReset.fetch_add(1);
    }
    int m_streamFlags = 0;
};

void registerResetWatch()
{
    static const bool registered =
        registerModule("TestResetWatch", &k7CreateModule<ResetWatch>, K7ModuleCategory::Effect);
    (void)registered;
}

float floatField(const uint8_t* event, int offset)
{
    float v;
    std::memcpy(&v, event + offset, 4);
    return v;
}

/// Mutes part `index` and renders until its fade-out ended: bypassed.
void bypassPart(PatchRig& rig, int index)
{
    rig.patch->setPartParameterAt(index, int(K7Patch::MuteCode), 1.0f);
    rig.renderBlocks(8);
}

} // namespace patch_threads

using namespace patch_threads;

// Idle resets a bypassed part on the control thread while the audio thread
// takes a new list, sends the patch state, passes a stream change and
// prepares the patch. The reset is held inside the part's prepare: the audio
// thread must call nothing on the part meanwhile, and the part hears what it
// missed once the reset is over.
TEST(K7PatchThreads, TheAudioThreadCallsNothingOnAPartIdleIsResetting)
{
    registerResetWatch();
    ResetHold::reset();
    PatchRig rig;
    ASSERT_TRUE(rig.add("TestTone"));
    ASSERT_TRUE(rig.add("TestResetWatch"));
    rig.settle();
    bypassPart(rig, 1);
    auto* watch = rig.part<ResetWatch>(1);
    ASSERT_NE(watch, nullptr);
    const int prepares = watch->prepares();
    const int stateMessages = watch->stateMessages();

    // Work for the audio thread's next block: a new list to take (a part
    // entry message for every part) and a changed patch state.
    ASSERT_TRUE(rig.add("TestGain"));
    rig.patch->setParameter(P::PartSends, 0.5f);

    ResetHold::armed = true;
    std::thread control([&] { rig.patch->idle(); });
    while (!ResetHold::inside.load())
        std::this_thread::yield();
    // This thread is the audio thread now.
    rig.process();
    rig.patch->streamInfoChanged(qelPlugin::TempoChanged, 0.0);
    rig.patch->prepare(&rig.info);
    ResetHold::resume = true;
    control.join();
    EXPECT_EQ(ResetHold::callsDuringReset.load(), 0) << "calls on the part while idle reset it";

    // Back on: the part catches up at the next block.
    rig.patch->setPartParameterAt(1, int(K7Patch::MuteCode), 0.0f);
    EXPECT_FLOAT_EQ(rig.settle(), 0.125f) << "tone 0.5, then x0.5 twice";
    ASSERT_NE(watch->entry(), nullptr);
    EXPECT_EQ(watch->entry(), rig.part(0)->entry() + 1) << "the entry of the list in use";
    EXPECT_EQ(watch->prepares(), prepares + 2) << "the reset, and the patch's prepare it missed";
    EXPECT_GT(watch->stateMessages(), stateMessages) << "the patch state it missed";
    EXPECT_EQ(watch->streamFlags(), int(qelPlugin::TempoChanged)) << "the stream change it missed";
}

// A voiced part is bypassed and idle resets it (its prepare gives voices
// back) while the audio thread takes a voice for another part from the same
// pool. The audio thread is held inside that allocation: the reset must
// leave the pool alone, and afterwards the pool's chain and count agree.
TEST(K7PatchThreads, AResetAtIdleNeverTouchesThePoolTheAudioThreadAllocatesFrom)
{
    K7VoiceManager pool;
    PatchRig rig(44100.0f, 256, &pool);
    ASSERT_TRUE(rig.add("TestVoices"));
    ASSERT_TRUE(rig.add("TestVoices"));
    rig.settle();
    for (uint8_t note : {60, 62, 64})
        ASSERT_TRUE(rig.midi(0x90, note, 100));
    ASSERT_EQ(pool.activeCount(), 6);
    bypassPart(rig, 1);
    auto* bypassed = rig.part<TestVoices>(1);
    ASSERT_NE(bypassed, nullptr);
    const int inUse = pool.activeCount();

    PausePoints points;
    points.hold(K7PausePoint::VoiceAllocate, &pool);
    varnel::test::JoinedThread audio([&] { points.release(K7PausePoint::VoiceAllocate); },
                                     [&] { rig.midi(0x90, 67, 100); });
    ASSERT_TRUE(points.waitHeld(K7PausePoint::VoiceAllocate));
    rig.patch->idle(); // resets the bypassed part on this thread
    EXPECT_EQ(pool.activeCount(), inUse) << "the reset changed the pool beside the audio thread";
    points.release(K7PausePoint::VoiceAllocate);
    audio.join();

    int chained = 0;
    for (K7Voice* v = pool.newestInUse(); v; v = pool.nextInUse(v))
        ++chained;
    EXPECT_EQ(chained, pool.activeCount());
    EXPECT_EQ(pool.activeCount(), 4) << "three notes and the new one on the playing part";
    EXPECT_EQ(bypassed->voiceCount(), 0) << "the bypassed part holds no voice";
}

// A part reset at idle missed the pitch states sent while it was bypassed;
// the next block brings it the current one.
TEST(K7PatchThreads, APartResetAtIdleHearsThePitchStateItMissed)
{
    PatchRig rig;
    ASSERT_TRUE(rig.add("TestTone"));
    ASSERT_TRUE(rig.add("TestTone"));
    rig.settle();
    bypassPart(rig, 1);
    rig.part(0)->clearLog();
    rig.part(1)->clearLog();
    ASSERT_TRUE(rig.midi(0xE0, 0, 96)); // bend up
    EXPECT_EQ(rig.part(0)->count(K7EngineEvent::PitchState), 1);
    EXPECT_EQ(rig.part(1)->count(K7EngineEvent::PitchState), 0) << "bypassed";

    rig.patch->idle();
    rig.render();
    ASSERT_EQ(rig.part(1)->count(K7EngineEvent::PitchState), 1);
    EXPECT_FLOAT_EQ(floatField(rig.part(1)->last(K7EngineEvent::PitchState), 4), rig.patch->pitchBend());
    EXPECT_GT(rig.patch->pitchBend(), 0.0f);
    EXPECT_EQ(rig.part(0)->count(K7EngineEvent::PitchState), 1) << "the other part had it already";
}

// What getData hands out for the held notes and the last controller is a
// snapshot: the audio thread's later events do not change it under the
// reader.
TEST(K7PatchThreads, HeldNotesAndTheLastControllerAreHandedOutAsSnapshots)
{
    PatchRig rig;
    ASSERT_TRUE(rig.midi(0x90, 60, 100));
    ASSERT_TRUE(rig.midi(0xB0, 74, 127));
    const HeldNotes* held = heldNotesOf(rig);
    const K7Patch::LastControllerData* last = lastControllerOf(rig);
    ASSERT_NE(held, nullptr);
    ASSERT_NE(last, nullptr);
    const int32_t changes = held->changeCounter;
    const int32_t counter = last->counter;

    ASSERT_TRUE(rig.midi(0x90, 64, 100));
    ASSERT_TRUE(rig.midi(0xB0, 1, 0));
    EXPECT_EQ(held->count, 1) << "the snapshot changed under the reader";
    EXPECT_EQ(held->notes[0], 60);
    EXPECT_EQ(held->changeCounter, changes);
    EXPECT_EQ(last->slot, 74);
    EXPECT_FLOAT_EQ(last->value, 1.0f);
    EXPECT_EQ(last->counter, counter);

    held = heldNotesOf(rig);
    EXPECT_EQ(held->count, 2);
    EXPECT_EQ(held->notes[1], 64);
    EXPECT_GT(held->changeCounter, changes);
    last = lastControllerOf(rig);
    EXPECT_EQ(last->slot, 1);
    EXPECT_FLOAT_EQ(last->value, 0.0f);
    EXPECT_EQ(last->counter, counter + 1);
}

// While the audio thread plays, every snapshot is whole: the audio thread
// holds runs of consecutive notes (a chord rises note by note and falls from
// the bottom) and sends controllers whose value equals their number.
TEST(K7PatchThreads, SnapshotsAreWholeWhileTheAudioThreadPlays)
{
#if defined(__SANITIZE_THREAD__)
    constexpr int kReads = 2000;
#else
    constexpr int kReads = 20000;
#endif
    PatchRig rig;
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        int base = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            for (int i = 0; i < 4; ++i)
                rig.midi(0x90, uint8_t(base + i), 100);
            for (int i = 0; i < 4; ++i)
                rig.midi(0x80, uint8_t(base + i), 0);
            const uint8_t controller = uint8_t(20 + base % 10);
            rig.midi(0xB0, controller, controller);
            base = (base + 1) % 100;
        }
    });
    int torn = 0;
    for (int r = 0; r < kReads; ++r) {
        const HeldNotes* held = heldNotesOf(rig);
        bool whole = held->count >= 0 && held->count <= 4;
        for (int i = 1; whole && i < held->count; ++i)
            whole = held->notes[i] == held->notes[i - 1] + 1;
        const K7Patch::LastControllerData* last = lastControllerOf(rig);
        if (last->slot >= 0)
            whole = whole && last->value == float(last->slot) / 127.0f;
        torn += whole ? 0 : 1;
    }
    stop = true;
    audio.join();
    EXPECT_EQ(torn, 0);
}

// Knob changes arrive from several threads at once (the user interface, MIDI
// learn, automation): every change moves the knob change counter.
TEST(K7PatchThreads, KnobChangesFromSeveralThreadsAreAllCounted)
{
#if defined(__SANITIZE_THREAD__)
    constexpr int kChanges = 5000;
#else
    constexpr int kChanges = 50000;
#endif
    constexpr int kThreads = 4;
    PatchRig rig;
    const int32_t before = rig.patch->patchState()->knobChangeCounter;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&rig, t] {
            for (int i = 0; i < kChanges; ++i)
                rig.patch->setParameter(P::Edit1 + t, float(i % 100) / 100.0f);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(rig.patch->patchState()->knobChangeCounter - before, kThreads * kChanges);
}

// The control thread reads the meter (which resets its peaks) while the
// audio thread renders a louder block: that block's peak shows at the next
// read, it is not reset unseen.
TEST(K7PatchThreads, AMeterReadLosesNoPeakTheAudioThreadRaisesMeanwhile)
{
    PatchRig rig;
    ASSERT_TRUE(rig.add("TestTone"));
    rig.settle();
    PausePoints points;
    points.hold(K7PausePoint::MetersTaken);
    float first = -1.0f;
    varnel::test::JoinedThread control([&] { points.release(K7PausePoint::MetersTaken); }, [&] {
        int length = 0;
        first = *static_cast<const float*>(rig.patch->getData(K7Patch::OutputMeter, length));
    });
    ASSERT_TRUE(points.waitHeld(K7PausePoint::MetersTaken));
    rig.patch->setPartParameterAt(0, 0, 0.9f); // this thread is the audio thread now
    rig.render();
    points.release(K7PausePoint::MetersTaken);
    control.join();
    EXPECT_FLOAT_EQ(first, K7PatchMeters::meterValue(0.5f));

    int length = 0;
    const float second = *static_cast<const float*>(rig.patch->getData(K7Patch::OutputMeter, length));
    EXPECT_FLOAT_EQ(second, K7PatchMeters::meterValue(0.9f)) << "the louder block's peak was lost";
}
