#pragma once
// A thread held at a pause point until the test lets it go: the pause hook
// calls holdHere() on the thread that passes, the test waits until it is
// held, acts meanwhile on its own thread, then releases it. Once released,
// a later pass goes straight on.
//
//     HeldThread held;
//     object.pause.set([&](Point point) { if (point == Point::X) held.holdHere(); });
//     varnel::test::JoinedThread midi([&] { held.release(); }, [&] { ... });
//     ASSERT_TRUE(held.waitHeld());
//     ... the test's own step ...
//     held.release();
//     midi.join();
//
// Each wait gives up at the hand-over deadline (TestSupport/Gate.h), so a
// test that goes wrong fails rather than hangs; the JoinedThread
// (TestSupport/JoinedThread.h) releases and joins the thread when a failed
// ASSERT returns early.

#include "TestSupport/Gate.h"

#include <gtest/gtest.h>

#include <atomic>

namespace tactilinkTest {

class HeldThread
{
public:
    /// The passing thread: waits here until release(), unless it came
    /// already.
    void holdHere()
    {
        if (m_released.load())
            return;
        m_held.store(true);
        if (!varnel::test::spinUntil([this] { return m_released.load(); }))
            ADD_FAILURE() << "a thread held at a pause point was never released";
    }
    /// The test: whether a thread got held.
    [[nodiscard]] bool waitHeld() const
    {
        return varnel::test::spinUntil([this] { return m_held.load(); });
    }
    void release() { m_released.store(true); }

private:
    std::atomic<bool> m_held{false};
    std::atomic<bool> m_released{false};
};

} // namespace tactilinkTest
