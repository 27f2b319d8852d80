#pragma once
// Holding the engine's threads at its pause points (PlexaPausePoints.h), so
// that a test forces the interleaving it means; each wait ends at the
// hand-over deadline (TestSupport/Gate.h).

#include "PlexaPausePoints.h"

#include "TestSupport/Gate.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace plexatest {

/// Holds the first thread that passes one pause point until released.
class PointHold
{
public:
    explicit PointHold(PlexaPausePoint point)
    {
        s_self = this;
        m_point = point;
        qel::PauseHook<PlexaPausePoint>::set(&hook);
    }
    ~PointHold()
    {
        release();
        qel::PauseHook<PlexaPausePoint>::set(nullptr);
        s_self = nullptr;
    }

    /// Whether a thread arrived (within the hand-over deadline,
    /// TestSupport/Gate.h).
    [[nodiscard]] bool waitArrived()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return varnel::test::waitAtHandOver(m_changed, lock, [&] { return m_arrived; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    static void hook(PlexaPausePoint point, const void*)
    {
        PointHold* self = s_self;
        if (!self || point != self->m_point)
            return;
        std::unique_lock<std::mutex> lock(self->m_mutex);
        if (self->m_arrived)
            return;
        self->m_arrived = true;
        self->m_changed.notify_all();
        EXPECT_TRUE(varnel::test::waitAtHandOver(self->m_changed, lock, [&] { return self->m_released; }))
            << "a thread held at a pause point was never released";
    }

    static inline PointHold* s_self = nullptr;
    PlexaPausePoint m_point;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_arrived = false;
    bool m_released = false;
};

} // namespace plexatest
