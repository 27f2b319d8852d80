#include "K7Base/k7Debug.h"

#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

namespace {

// "[K7] " + 1023 characters + "\n" + terminator.
constexpr int kTextChars = 1023;
constexpr int kLineBytes = 5 + kTextChars + 2;
// A burst of this many lines between two drains is kept; more are dropped.
constexpr size_t kSlots = 256;
static_assert((kSlots & (kSlots - 1)) == 0, "slot count must be a power of two");

void writeToStderr(const char* line) { std::fputs(line, stderr); }

// Bounded multi-producer queue of fixed-size lines with one sequence number
// per slot: a producer claims a position with one compare-and-swap, fills the
// slot and publishes it with a release store; the output thread consumes in
// position order. Producers never wait: a full ring drops the line.
class DebugOutput
{
public:
    DebugOutput()
    {
        for (size_t i = 0; i < kSlots; ++i)
            m_slots[i].sequence.store(i, std::memory_order_relaxed);
        sem_init(&m_wake, 0, 0);
    }

    ~DebugOutput()
    {
        if (m_thread.joinable()) {
            m_stop.store(true, std::memory_order_release);
            sem_post(&m_wake);
            m_thread.join();
        }
        sem_destroy(&m_wake);
    }

    void ensureStarted()
    {
        std::call_once(m_started, [this] { m_thread = std::thread([this] { run(); }); });
    }

    void push(const char* text, size_t length)
    {
        size_t position = m_enqueue.load(std::memory_order_relaxed);
        Slot* slot;
        for (;;) {
            slot = &m_slots[position & (kSlots - 1)];
            const size_t sequence = slot->sequence.load(std::memory_order_acquire);
            const auto difference = intptr_t(sequence) - intptr_t(position);
            if (difference == 0) {
                if (m_enqueue.compare_exchange_weak(position, position + 1, std::memory_order_relaxed))
                    break;
            } else if (difference < 0) {
                dropped.fetch_add(1, std::memory_order_relaxed);
                return;
            } else {
                position = m_enqueue.load(std::memory_order_relaxed);
            }
        }
        std::memcpy(slot->line, text, length + 1);
        slot->sequence.store(position + 1, std::memory_order_release);
        sem_post(&m_wake);
    }

    void flush()
    {
        ensureStarted();
        const size_t target = m_enqueue.load(std::memory_order_acquire);
        std::unique_lock<std::mutex> lock(m_drainedMutex);
        while (m_consumed < target) {
            sem_post(&m_wake);
            m_drained.wait_for(lock, std::chrono::milliseconds(10));
        }
    }

    std::atomic<K7DebugSink> sink{nullptr};
    std::atomic<int> level{0};
    std::atomic<uint64_t> dropped{0};

private:
    struct Slot
    {
        std::atomic<size_t> sequence;
        char line[kLineBytes];
    };

    void run()
    {
        for (;;) {
            drain();
            if (m_stop.load(std::memory_order_acquire)) {
                drain();
                return;
            }
            // Timed, so that a line published after the last drain but
            // before this wait is written within a tenth of a second even if
            // its wake-up was consumed by an earlier pass.
            timespec deadline;
            clock_gettime(CLOCK_REALTIME, &deadline);
            deadline.tv_nsec += 100 * 1000 * 1000;
            if (deadline.tv_nsec >= 1000000000) {
                deadline.tv_sec += 1;
                deadline.tv_nsec -= 1000000000;
            }
            while (sem_timedwait(&m_wake, &deadline) == -1 && errno == EINTR) {
            }
        }
    }

    void drain()
    {
        for (;;) {
            Slot& slot = m_slots[m_dequeue & (kSlots - 1)];
            if (slot.sequence.load(std::memory_order_acquire) != m_dequeue + 1)
                break;
            K7DebugSink out = sink.load(std::memory_order_acquire);
            (out ? out : writeToStderr)(slot.line);
            slot.sequence.store(m_dequeue + kSlots, std::memory_order_release);
            ++m_dequeue;
            std::lock_guard<std::mutex> lock(m_drainedMutex);
            m_consumed = m_dequeue;
            m_drained.notify_all();
        }
    }

    Slot m_slots[kSlots];
    alignas(64) std::atomic<size_t> m_enqueue{0};
    alignas(64) size_t m_dequeue = 0; // output thread only
    std::atomic<bool> m_stop{false};
    sem_t m_wake;
    std::once_flag m_started;
    std::thread m_thread;
    std::mutex m_drainedMutex;
    std::condition_variable m_drained;
    size_t m_consumed = 0;
};

DebugOutput& output()
{
    static DebugOutput instance;
    return instance;
}

} // namespace

void k7DebugPrint(int levelMask, const char* format, ...)
{
    DebugOutput& out = output();
    if (levelMask != 0 && (levelMask & out.level.load(std::memory_order_relaxed)) == 0)
        return;
    char text[kTextChars + 1];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0)
        return;
    char line[kLineBytes];
    const int length = std::snprintf(line, sizeof line, "[K7] %s\n", text);
    out.ensureStarted();
    out.push(line, size_t(length < int(sizeof line) ? length : int(sizeof line) - 1));
}

void k7SetDebugLevel(int level)
{
    output().level.store(level, std::memory_order_relaxed);
    output().ensureStarted();
}

int k7DebugLevel() { return output().level.load(std::memory_order_relaxed); }

void k7SetDebugSink(K7DebugSink sink)
{
    output().sink.store(sink, std::memory_order_release);
    output().ensureStarted();
}

void k7DebugFlush() { output().flush(); }

uint64_t k7DebugDroppedLines() { return output().dropped.load(std::memory_order_relaxed); }
