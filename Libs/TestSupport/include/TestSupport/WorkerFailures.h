#pragma once
// Checks made on a worker thread, reported on the test thread.
//
// GoogleTest's assertions belong on the thread that runs the test: a fatal
// one on a worker only returns from the worker's function (which then
// skips the rest of its work while the test thread waits for it), and under
// a real-time loop the failure text allocates. A worker records what failed
// here instead, without allocating or locking, and the test thread reports
// it after joining:
//
//     varnel::test::WorkerFailures failures;
//     std::thread audio([&] { ...; VARNEL_WORKER_CHECK(failures, level < 1.0f); });
//     audio.join();
//     failures.report();

#include <gtest/gtest.h>

#include <atomic>

namespace varnel::test {

class WorkerFailures
{
public:
    /// Failures kept with their place; later ones are only counted.
    static constexpr int Kept = 16;

    /// Any thread; allocation-free. `what` is static text (the condition).
    void add(const char* file, int line, const char* what) noexcept
    {
        const int slot = m_count.fetch_add(1, std::memory_order_relaxed);
        if (slot >= Kept)
            return;
        m_kept[slot] = {file, line, what};
        // Release: report() that sees the slot ready also sees its fields.
        m_ready[slot].store(true, std::memory_order_release);
    }

    /// Any thread.
    int count() const noexcept { return m_count.load(std::memory_order_relaxed); }
    bool empty() const noexcept { return count() == 0; }

    /// The test thread, after the workers are joined: one GoogleTest failure
    /// per kept failure, one more for those beyond. Answers whether there
    /// were none.
    bool report() const
    {
        const int n = count();
        for (int i = 0; i < n && i < Kept; ++i) {
            if (!m_ready[i].load(std::memory_order_acquire))
                continue;
            ADD_FAILURE_AT(m_kept[i].file, m_kept[i].line) << "on a worker thread: " << m_kept[i].what;
        }
        if (n > Kept)
            ADD_FAILURE() << n - Kept << " more failures on worker threads";
        return n == 0;
    }

private:
    struct Failure
    {
        const char* file = nullptr;
        int line = 0;
        const char* what = nullptr;
    };
    std::atomic<int> m_count{0};
    Failure m_kept[Kept];
    std::atomic<bool> m_ready[Kept] = {};
};

} // namespace varnel::test

/// Evaluates `condition` on a worker thread; records it in `failures` when
/// false. Answers the condition, so a worker can stop on the first failure.
#define VARNEL_WORKER_CHECK(failures, condition)                                  \
    ((condition) ? true : ((failures).add(__FILE__, __LINE__, #condition), false))
