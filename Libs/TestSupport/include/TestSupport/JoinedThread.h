#pragma once
// A thread of the test's own that is let go and joined however the test
// leaves. A failed ASSERT returns from the test body at once: a std::thread
// still joinable then ends the whole program ("terminate called without an
// active exception"), and a thread still held at a pause point hangs the
// teardown that joins it, so the tests after it never report. Here the
// destructor first runs `release` (what lets the thread go: a held thread
// released, a gate opened, a stop flag set), then joins.
//
//     HeldThread held;
//     varnel::test::JoinedThread midi([&] { held.release(); }, [&] { ... });
//     ASSERT_TRUE(held.waitHeld());   // fails: released and joined on return
//     ... the test's own step ...
//     held.release();
//     midi.join();
//
// `release` must be safe to run more than once and at any time (before the
// thread got where it is held, too), and the thread's work must end once it
// has run; whatever both use must be declared before the JoinedThread, so
// it is still there while the thread is joined.
//
// For a thread the code under test owns (a device's writer held in a pause
// hook), a qScopeGuard that releases it and stops its owner does the same.
//
// The test's own thread only.

#include <functional>
#include <thread>
#include <type_traits>
#include <utility>

namespace varnel::test {

class JoinedThread
{
public:
    /// Runs `body` on a thread of its own; `release` lets it go should the
    /// test leave before joining it.
    template <class Release, class Body>
    JoinedThread(Release&& release, Body&& body)
        : m_release(std::forward<Release>(release)), m_thread(std::forward<Body>(body))
    {
    }
    /// A thread that ends by itself: it is only joined.
    template <class Body, class = std::enable_if_t<!std::is_same_v<std::decay_t<Body>, JoinedThread>>>
    explicit JoinedThread(Body&& body) : m_thread(std::forward<Body>(body))
    {
    }
    ~JoinedThread()
    {
        if (!m_thread.joinable())
            return;
        if (m_release)
            m_release();
        m_thread.join();
    }
    JoinedThread(const JoinedThread&) = delete;
    JoinedThread& operator=(const JoinedThread&) = delete;

    /// Waits until the thread has ended (the test let it go before).
    void join() { m_thread.join(); }
    bool joinable() const { return m_thread.joinable(); }

private:
    std::function<void()> m_release;
    std::thread m_thread;
};

} // namespace varnel::test
