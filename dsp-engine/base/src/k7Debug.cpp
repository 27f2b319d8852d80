#include "K7Base/k7Debug.h"

#include <QLoggingCategory>
#include <QString>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// "[K7] " + 1023 characters + "\n" + terminator.
constexpr int kTextChars = 1023;
constexpr int kLineBytes = 5 + kTextChars + 2;
// A burst of this many lines between two drains is kept; more are dropped.
constexpr size_t kSlots = 256;
static_assert((kSlots & (kSlots - 1)) == 0, "slot count must be a power of two");
// The output thread looks for new lines this often. Printers never wake it:
// a wake-up is a system call, which the audio thread must not make for every
// line. 20 ms keeps the text close to real time, and 256 slots hold 12,800
// lines a second between two looks.
constexpr auto kPollPeriod = std::chrono::milliseconds(20);

// The default output: the program's log, as debug messages of their own
// category, which is off unless asked for (QT_LOGGING_RULES
// "varnel.engine.debug=true"): the engine's text is for developers.
Q_LOGGING_CATEGORY(engineCategory, "varnel.engine", QtInfoMsg)

void writeToLog(const char* line)
{
    const size_t length = std::strlen(line);
    const bool feed = length > 0 && line[length - 1] == '\n';
    qCDebug(engineCategory).noquote() << QString::fromUtf8(line, int(feed ? length - 1 : length));
}

// Bounded multi-producer queue of fixed-size lines with one sequence number
// per slot: a producer claims a position with one compare-and-swap, fills the
// slot and publishes it with a release store; the output thread consumes in
// position order. Producers never wait and make no system call: a full ring
// drops the line, and the output thread finds published lines by polling.
//
// The output thread starts when the library is loaded, on the loading thread
// (the program's main thread at start-up), so it never inherits the
// scheduling of a thread that happens to print first, the audio thread's
// real-time priority for one.
class DebugOutput
{
public:
    DebugOutput()
    {
        // The category exists before any printer asks it, so that the
        // audio thread's question is a load and never its construction.
        engineCategory();
        for (size_t i = 0; i < kSlots; ++i)
            m_slots[i].sequence.store(i, std::memory_order_relaxed);
        m_thread = std::thread([this] { run(); });
        pthread_setname_np(m_thread.native_handle(), "k7-debug");
    }

    ~DebugOutput()
    {
        {
            std::lock_guard<std::mutex> lock(m_control);
            m_stop = true;
        }
        m_wake.notify_one();
        m_thread.join();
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
    }

    /// Not on the audio thread: locks and waits.
    void flush()
    {
        const size_t target = m_enqueue.load(std::memory_order_acquire);
        std::unique_lock<std::mutex> lock(m_control);
        m_wakeRequested = true;
        m_wake.notify_one();
        // A line claimed but not yet published holds the drain back; the
        // next poll takes it.
        m_drained.wait(lock, [&] { return m_consumed >= target; });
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
            std::unique_lock<std::mutex> lock(m_control);
            if (m_stop) {
                lock.unlock();
                drain();
                return;
            }
            m_wake.wait_for(lock, kPollPeriod, [this] { return m_wakeRequested || m_stop; });
            m_wakeRequested = false;
        }
    }

    void drain()
    {
        for (;;) {
            Slot& slot = m_slots[m_dequeue & (kSlots - 1)];
            if (slot.sequence.load(std::memory_order_acquire) != m_dequeue + 1)
                break;
            K7DebugSink out = sink.load(std::memory_order_acquire);
            (out ? out : writeToLog)(slot.line);
            slot.sequence.store(m_dequeue + kSlots, std::memory_order_release);
            ++m_dequeue;
            std::lock_guard<std::mutex> lock(m_control);
            m_consumed = m_dequeue;
            m_drained.notify_all();
        }
    }

    Slot m_slots[kSlots];
    alignas(64) std::atomic<size_t> m_enqueue{0};
    alignas(64) size_t m_dequeue = 0; // output thread only
    std::thread m_thread;
    // Guards the three fields below; never taken by a printer.
    std::mutex m_control;
    std::condition_variable m_wake;
    std::condition_variable m_drained;
    bool m_stop = false;
    bool m_wakeRequested = false;
    size_t m_consumed = 0;
};

DebugOutput& output()
{
    static DebugOutput instance;
    return instance;
}

// Builds the output, and starts its thread, while the library loads.
[[maybe_unused]] const bool kOutputStartedAtLoad = (output(), true);

} // namespace

void k7DebugPrint(int levelMask, const char* format, ...)
{
    DebugOutput& out = output();
    if (levelMask != 0 && (levelMask & out.level.load(std::memory_order_relaxed)) == 0)
        return;
    // Nobody would read it: the log is the output and takes no debug text.
    if (!out.sink.load(std::memory_order_acquire) && !engineCategory().isDebugEnabled())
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
    out.push(line, size_t(length < int(sizeof line) ? length : int(sizeof line) - 1));
}

void k7SetDebugLevel(int level) { output().level.store(level, std::memory_order_relaxed); }

int k7DebugLevel() { return output().level.load(std::memory_order_relaxed); }

void k7SetDebugSink(K7DebugSink sink) { output().sink.store(sink, std::memory_order_release); }

void k7DebugFlush() { output().flush(); }

uint64_t k7DebugDroppedLines() { return output().dropped.load(std::memory_order_relaxed); }
