#pragma once
// The engine's pause points (K7Engine/K7PausePoint.h) as a test drives them:
// one PausePoints object installs the hook for its lifetime; the test says
// which point holds the next thread that passes it, waits until a thread is
// held there (or until a point was passed often enough) and lets it go.
//
//     PausePoints points;
//     points.hold(K7PausePoint::VoiceAllocate);
//     varnel::test::JoinedThread audio([&] { points.release(K7PausePoint::VoiceAllocate); },
//                                      [&] { user.startVoice(0, nullptr); });
//     ASSERT_TRUE(points.waitHeld(K7PausePoint::VoiceAllocate));
//     ... the control thread acts while the audio thread is inside allocate ...
//     points.release(K7PausePoint::VoiceAllocate);
//
// Waits give up at the hand-over deadline (TestSupport/Gate.h): the test
// then fails instead of hanging; the JoinedThread (TestSupport/JoinedThread.h)
// lets the held thread go and joins it when a failed ASSERT returns early.
// Only one PausePoints may exist at a time.

#include "K7Engine/K7PausePoint.h"

#include "TestSupport/Gate.h"

#include <atomic>
#include <utility>

namespace k7test {

class PausePoints
{
public:
    PausePoints();
    /// Lets every held thread go, then removes the hook. Join the threads
    /// that pass points before.
    ~PausePoints();
    PausePoints(const PausePoints&) = delete;
    PausePoints& operator=(const PausePoints&) = delete;

    /// The next thread that passes `point` (with `object` when not null) is
    /// held there until release(point).
    void hold(K7PausePoint point, const void* object = nullptr);
    /// Lets the held thread go (and cancels a hold no thread reached yet).
    void release(K7PausePoint point);
    /// Whether a thread is held at the point now.
    bool held(K7PausePoint point) const;
    /// Waits until a thread is held at the point; false after the time-out.
    bool waitHeld(K7PausePoint point) const;
    /// Times the point was passed (held or not).
    int passes(K7PausePoint point) const;
    /// Waits until the point was passed `n` times, or until `done` (when
    /// given) turns true; false after the time-out.
    bool waitPasses(K7PausePoint point, int n, const std::atomic<bool>* done = nullptr) const;

private:
    enum HoldState : int { Open, Armed, Holding };
    struct Point
    {
        std::atomic<int> state{Open};
        std::atomic<const void*> object{nullptr};
        std::atomic<int> passes{0};
    };
    static void hook(K7PausePoint point, const void* object);
    void pass(K7PausePoint point, const void* object);

    Point m_points[K7PausePointCount];
};

/// Runs `work` on this thread (the control thread) while nothing serves
/// what it might wait for; should it not have returned at the hand-over
/// deadline (TestSupport/Gate.h), `rescue` lets a thread stuck in a wait
/// go, so that the test fails instead of hanging. Answers whether the work
/// was done without the rescue.
template <class Work, class Rescue>
bool finishesInTime(Work&& work, Rescue&& rescue)
{
    return varnel::test::returnsWhileHeld(std::forward<Work>(work), std::forward<Rescue>(rescue));
}

} // namespace k7test
