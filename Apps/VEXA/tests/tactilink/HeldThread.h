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
// A wait gives up after ten seconds, so a test that goes wrong fails rather
// than hangs; the JoinedThread (TestSupport/JoinedThread.h) releases and
// joins the thread when a failed ASSERT returns early.

#include <atomic>
#include <chrono>
#include <thread>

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
        while (!m_released.load())
            std::this_thread::yield();
    }
    /// The test: whether a thread got held (within ten seconds).
    bool waitHeld() const
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!m_held.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        return m_held.load();
    }
    void release() { m_released.store(true); }

private:
    std::atomic<bool> m_held{false};
    std::atomic<bool> m_released{false};
};

} // namespace tactilinkTest
