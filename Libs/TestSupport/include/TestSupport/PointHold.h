#pragma once
// Holds the first thread that passes one pause point of a layer's enum
// (qelBase/PausePoint.h: one process-wide hook per enum) until the test
// lets it go, so that the test acts at the moment it means: the audio
// thread held between taking a list and reading it while the control
// thread replaces the list.
//
//     varnel::test::PointHold hold(K7InstrumentPausePoint::MapTaken);
//     varnel::test::JoinedThread audio([&] { hold.release(); }, [&] { rig.render(512); });
//     ASSERT_TRUE(hold.waitHeld()) << "the audio thread was never held";
//     ... the test's own step ...
//     hold.release();
//
// Only the first thread is held; later passes go on at once. A hold made
// unarmed holds the first thread to pass once the test arms it (the point
// passed earlier by another step of the same work). Every point of
// the enum passed meanwhile is noted, so that a test can wait for another
// thread to pass one while the first is held (passed()). Both waits
// end at the hand-over deadline (Gate.h), so a thread that never arrives
// fails the test and one never let go goes on by itself and says so.
// Declare the hold before the JoinedThread it holds, so that it outlives
// the thread; its destructor lets a held thread go and removes the hook.
// One hold per enum at a time.
//
// The test's own thread, except the hook (the held thread).

#include "TestSupport/Gate.h"

#include "qelBase/PausePoint.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

namespace varnel::test {

template <class Point>
class PointHold
{
public:
    explicit PointHold(Point point, bool armed = true) : m_point(point), m_armed(armed)
    {
        s_self = this;
        qel::PauseHook<Point>::set(&PointHold::hook);
    }
    ~PointHold()
    {
        release();
        qel::PauseHook<Point>::set(nullptr);
        s_self = nullptr;
    }
    PointHold(const PointHold&) = delete;
    PointHold& operator=(const PointHold&) = delete;

    /// Whether a thread got held (within the hand-over deadline).
    [[nodiscard]] bool waitHeld()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return waitAtHandOver(m_changed, lock, [this] { return m_held; });
    }
    /// Whether a thread is held at the point now (not waiting): a test that
    /// polls from the thread the point may hold.
    bool holding()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_holding;
    }
    /// Whether any thread passed `point` since the hold was made (not
    /// waiting): a test that polls while it runs the event loop.
    bool passed(Point point)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_passed.count(point) != 0;
    }
    /// From now on the first thread to pass the point is held.
    void arm()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_armed = true;
    }
    /// Lets the held thread go; safe at any time and more than once.
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    static void hook(Point point, const void*)
    {
        PointHold* self = s_self;
        if (!self)
            return;
        std::unique_lock<std::mutex> lock(self->m_mutex);
        self->m_passed.insert(point);
        if (point != self->m_point || self->m_held || !self->m_armed)
            return;
        self->m_held = true;
        self->m_holding = true;
        self->m_changed.notify_all();
        EXPECT_TRUE(waitAtHandOver(self->m_changed, lock, [self] { return self->m_released; }))
            << "a thread held at a pause point was never released";
        self->m_holding = false;
    }

    static inline PointHold* s_self = nullptr;
    const Point m_point;
    std::mutex m_mutex;
    bool m_armed;
    std::condition_variable m_changed;
    bool m_held = false;
    bool m_holding = false;
    bool m_released = false;
    std::set<Point> m_passed;
};

} // namespace varnel::test
