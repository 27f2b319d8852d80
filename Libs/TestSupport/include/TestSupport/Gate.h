#pragma once
// Waits between a test and the threads it holds at a hand-over, each with
// a deadline. A wait without one turns a failure into a hang: a thread
// that never reaches its pause point (the mend it checks reverted), or one
// held by a test that returned early, holds the whole test program until
// ctest ends it, and the tests after it never report. With a deadline the
// wait answers false: the test fails at once, lets go what it holds (a
// gate opened, a stop flag set; see JoinedThread.h) and joins what it
// started.
//
//     varnel::test::Gate writerHolds, releaseWriter;   // outlive the hook
//     device->pausePoints().set([&](Point point) {
//         if (point == Point::Written) {
//             writerHolds.open();
//             EXPECT_TRUE(releaseWriter.wait()) << "the writer was never let go";
//         }
//     });
//     const auto letGo = qScopeGuard([&] { releaseWriter.open(); device->stop(); });
//     ASSERT_TRUE(writerHolds.wait()) << "the writer never wrote";
//
// A held thread's own wait has the deadline too: should the test be stuck
// elsewhere, the thread goes on by itself and says so, rather than hang
// the teardown that joins it.
//
// The deadline is far beyond what any hand-over takes on a machine with
// every core busy (or under a sanitizer), and far below ctest's limit.
//
// Any thread.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace varnel::test {

/// How long any wait at a hand-over lasts at most.
constexpr std::chrono::seconds kHandOverLimit{30};

/// `changed.wait(lock, done)` for at most kHandOverLimit; answers `done()`.
template <class Done>
[[nodiscard]] bool waitAtHandOver(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, Done done)
{
    return changed.wait_for(lock, kHandOverLimit, done);
}

/// Yields until `done()` holds (true), or false once kHandOverLimit has
/// passed: for the flags a held thread and the test spin on.
template <class Done>
[[nodiscard]] bool spinUntil(Done done)
{
    const auto until = std::chrono::steady_clock::now() + kHandOverLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::yield();
    }
    return true;
}

/// A one-shot gate: once opened, every wait passes at once.
class Gate
{
public:
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    /// Until open() (true), or false once `limit` has passed.
    [[nodiscard]] bool wait(std::chrono::milliseconds limit = kHandOverLimit)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [this] { return m_open; });
    }
    bool isOpen()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_open;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

/// "Never waits": runs `work` on this thread while the test holds what a
/// waiting `work` would wait for (a thread held at a pause point, an audio
/// thread that runs no block). A watch waits kHandOverLimit for `work` to
/// return; should it not have, the watch runs `letGo` (what ends such a
/// wait: the held thread released, a block run), so that the test fails by
/// name instead of hanging. Answers whether `work` returned while the test
/// still held it all. `letGo` runs on the watch's thread.
template <class Work, class LetGo>
[[nodiscard]] bool returnsWhileHeld(Work&& work, LetGo&& letGo)
{
    Gate returned;
    bool watchLetGo = false;
    std::thread watch([&] {
        if (!returned.wait()) {
            watchLetGo = true;
            letGo();
        }
    });
    work();
    returned.open();
    watch.join();
    return !watchLetGo;
}

} // namespace varnel::test
