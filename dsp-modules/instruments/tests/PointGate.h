#pragma once
// A gate that holds the audio thread at one of the instruments' pause
// points while the test acts, for every test of a hand-over to the audio
// thread. Needs only the instruments' library and the test support.
//
// Declare it before the JoinedThread it holds, so that it outlives the
// thread; its destructor takes the hook away.
//
// The test's own thread, except hook() (the held thread).

#include "common/K7InstrumentPausePoint.h"

#include "TestSupport/Gate.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace moduletest {

/// Holds the thread that passes `point` (once armed) until released.
class PointGate
{
public:
    explicit PointGate(K7InstrumentPausePoint point)
    {
        instance() = this;
        m_point = point;
        qel::PauseHook<K7InstrumentPausePoint>::set(&PointGate::hook);
    }
    ~PointGate()
    {
        qel::PauseHook<K7InstrumentPausePoint>::set(nullptr);
        instance() = nullptr;
    }
    void arm()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_armed = true;
    }
    /// Whether a thread got held (within the hand-over deadline,
    /// TestSupport/Gate.h).
    [[nodiscard]] bool waitUntilHeld()
    {
        std::unique_lock<std::mutex> hold(m_lock);
        return varnel::test::waitAtHandOver(m_changed, hold, [&] { return m_held; });
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_go = true;
        }
        m_changed.notify_all();
    }

private:
    static PointGate*& instance()
    {
        static PointGate* gate = nullptr;
        return gate;
    }
    static void hook(K7InstrumentPausePoint point, const void*)
    {
        PointGate* g = instance();
        if (!g)
            return;
        std::unique_lock<std::mutex> hold(g->m_lock);
        if (point != g->m_point || !g->m_armed)
            return;
        g->m_armed = false;
        g->m_held = true;
        g->m_changed.notify_all();
        EXPECT_TRUE(varnel::test::waitAtHandOver(g->m_changed, hold, [&] { return g->m_go; }))
            << "a thread held at a pause point was never released";
    }

    K7InstrumentPausePoint m_point;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_armed = false;
    bool m_held = false;
    bool m_go = false;
};

} // namespace moduletest
