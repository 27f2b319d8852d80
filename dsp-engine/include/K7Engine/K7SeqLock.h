#pragma once
// A record one thread writes and other threads copy out whole, without
// locks: a sequence lock whose data are atomic words.
//
// The writer (one thread, the audio thread where the patch uses it)
// publishes a new value: it makes the sequence odd, stores the words, and
// makes the sequence even again. It never waits and never allocates. A
// reader (any thread) reads the sequence, copies the words, and reads the
// sequence again: when both reads agree and are even, no publish overlapped
// the copy and the copy is whole; otherwise it tries again. A reader that
// keeps meeting publishes (or a writer stopped half-way by the scheduler)
// gives up after MaxTries and says so; the caller keeps the copy it had.
//
// Memory orders (the sequence lock of the C++ memory model):
// - writer: odd sequence (relaxed), release fence, words (relaxed), even
//   sequence (release). The fence keeps the word stores after the odd
//   sequence for any reader that sees one of them.
// - reader: sequence (acquire), words (relaxed), acquire fence, sequence
//   again (relaxed). A reader that saw any word of a later publish also sees
//   that publish's odd sequence (or later) in its second read, and retries.
// The words are atomics, so a copy that overlaps a publish is a stale value
// thrown away, never a data race.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

template <class T>
class K7SeqLock
{
public:
    /// Reads that overlap a publish before read() gives up.
    static constexpr int MaxTries = 64;

    explicit K7SeqLock(const T& initial = T()) { publish(initial); }
    K7SeqLock(const K7SeqLock&) = delete;
    K7SeqLock& operator=(const K7SeqLock&) = delete;

    /// The writer's thread only.
    void publish(const T& value)
    {
        publish(value, [] {});
    }

    /// The same, calling `midway` once half the words are stored (a test's
    /// pause point: a reader then meets a publish half done).
    template <class Midway>
    void publish(const T& value, Midway&& midway)
    {
        uint32_t words[Words] = {};
        std::memcpy(words, &value, sizeof(T));
        const uint32_t sequence = m_sequence.load(std::memory_order_relaxed);
        m_sequence.store(sequence + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        for (int i = 0; i < Words; ++i) {
            if (i == Words / 2)
                midway();
            m_words[i].store(words[i], std::memory_order_relaxed);
        }
        m_sequence.store(sequence + 2, std::memory_order_release);
    }

    /// Any thread: copies the last value published into `out`; false, with
    /// `out` unchanged, when every try overlapped a publish.
    bool read(T& out) const
    {
        for (int attempt = 0; attempt < MaxTries; ++attempt) {
            const uint32_t before = m_sequence.load(std::memory_order_acquire);
            if (!(before & 1u)) {
                uint32_t words[Words];
                for (int i = 0; i < Words; ++i)
                    words[i] = m_words[i].load(std::memory_order_relaxed);
                std::atomic_thread_fence(std::memory_order_acquire);
                if (m_sequence.load(std::memory_order_relaxed) == before) {
                    std::memcpy(&out, words, sizeof(T));
                    return true;
                }
            }
        }
        return false;
    }

private:
    static_assert(std::is_trivially_copyable<T>::value, "copied word by word");
    static constexpr int Words = int((sizeof(T) + sizeof(uint32_t) - 1) / sizeof(uint32_t));

    std::atomic<uint32_t> m_sequence{0};
    std::atomic<uint32_t> m_words[Words] = {};
};
