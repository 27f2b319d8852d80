#include "PauseProbe.h"
#include "qelBase/PausePoint.h"

#include "TestSupport/Gate.h"
#include "TestSupport/JoinedThread.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace pausepointtest {

using ProbeHook = qel::PauseHook<ProbePausePoint>;

// What the process-wide hooks below saw; function pointers carry no state.
std::atomic<int> g_calls{0};
std::atomic<const void*> g_object{nullptr};
std::atomic<bool> g_held{false};
std::atomic<bool> g_released{false};
int g_prepared = 0;          // plain: the hook must see it through set()'s release
std::atomic<int> g_seen{0};

void countCall(ProbePausePoint point, const void* object)
{
    EXPECT_EQ(point, ProbePausePoint::FirstStored);
    g_object.store(object);
    g_calls.fetch_add(1);
}

void holdUntilReleased(ProbePausePoint, const void*)
{
    g_held.store(true);
    while (!g_released.load())
        std::this_thread::yield();
}

void readPrepared(ProbePausePoint, const void*)
{
    g_seen.store(g_prepared);
}

TEST(PauseHook, AHookSetHereIsCalledFromAnotherLibraryUntilRemoved)
{
    PauseProbe probe;
    g_calls.store(0);
    probe.publish(1);
    EXPECT_EQ(g_calls.load(), 0) << "no hook, no call";

    ProbeHook::set(&countCall);
    probe.publish(2);
    EXPECT_EQ(g_calls.load(), 1);
    EXPECT_EQ(g_object.load(), &probe);

    ProbeHook::set(nullptr);
    probe.publish(3);
    EXPECT_EQ(g_calls.load(), 1) << "removed";
    EXPECT_EQ(probe.second(), 3);
}

TEST(PauseHook, AThreadHeldAtAPointShowsTheHalfDoneHandOverToAnother)
{
    PauseProbe probe;
    g_held.store(false);
    g_released.store(false);
    ProbeHook::set(&holdUntilReleased);
    varnel::test::JoinedThread writer([&] { g_released.store(true); }, [&] { probe.publish(7); });
    ASSERT_TRUE(varnel::test::spinUntil([] { return g_held.load(); }));
    EXPECT_EQ(probe.first(), 7);
    EXPECT_EQ(probe.second(), 0) << "held between the two steps";
    g_released.store(true);
    writer.join();
    ProbeHook::set(nullptr);
    EXPECT_EQ(probe.second(), 7);
}

// A hook set while the thread already runs sees what the test prepared
// before setting it (under the thread sanitizer a missing order is a race).
TEST(PauseHook, AHookSetWhileAThreadRunsSeesWhatWasPreparedBeforeIt)
{
    PauseProbe probe;
    g_seen.store(0);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i)
            probe.publish(i);
    });
    g_prepared = 42;
    ProbeHook::set(&readPrepared);
    const bool seen = varnel::test::spinUntil([] { return g_seen.load() == 42; });
    ProbeHook::set(nullptr);
    stop.store(true);
    writer.join();
    EXPECT_TRUE(seen);
}

/// Two steps on one object, with a slot between them.
struct SlotProbe
{
    enum class Point { FirstStored };
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    qel::PauseSlot<Point> slot;

    void publish(int value)
    {
        first.store(value);
        slot.pass(Point::FirstStored);
        second.store(value);
    }
};

TEST(PauseSlot, OnlyTheObjectWithAHookCallsItAndAnEmptyHookRemovesIt)
{
    SlotProbe hooked;
    SlotProbe other;
    int calls = 0;
    hooked.publish(1);
    EXPECT_EQ(calls, 0) << "no hook, no call";

    hooked.slot.set([&](SlotProbe::Point point) {
        EXPECT_EQ(point, SlotProbe::Point::FirstStored);
        ++calls;
    });
    hooked.publish(2);
    other.publish(2);
    EXPECT_EQ(calls, 1) << "the hook is the object's own";

    hooked.slot.set(nullptr);
    hooked.publish(3);
    EXPECT_EQ(calls, 1) << "removed";
}

TEST(PauseSlot, AThreadHeldAtAPointShowsTheHalfDoneHandOverToAnother)
{
    SlotProbe probe;
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
    probe.slot.set([&](SlotProbe::Point) {
        std::unique_lock<std::mutex> lock(mutex);
        held = true;
        changed.notify_all();
        EXPECT_TRUE(varnel::test::waitAtHandOver(changed, lock, [&] { return released; })) << "never let go";
    });
    const auto letGo = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    };
    varnel::test::JoinedThread writer(letGo, [&] { probe.publish(5); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(varnel::test::waitAtHandOver(changed, lock, [&] { return held; }));
        EXPECT_EQ(probe.first.load(), 5);
        EXPECT_EQ(probe.second.load(), 0) << "held between the two steps";
        released = true;
        changed.notify_all();
    }
    writer.join();
    EXPECT_EQ(probe.second.load(), 5);
}

} // namespace pausepointtest
