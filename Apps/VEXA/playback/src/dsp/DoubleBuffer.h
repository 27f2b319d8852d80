#pragma once
// Hands a list from writer threads to one reader thread, the audio thread:
// two halves, a mutex that serialises the writers, and one atomic state word
// that decides which half belongs to whom. The reader never locks or waits.
//
// The protocol:
// - state Idle (0): nothing published since the reader's last take;
//   Written (1): a writer finished and the reader has not taken it yet;
//   Taken (2): the reader switched to the half written last.
// - beginWrite (writer, under the mutex): Written -> Idle withdraws a
//   publication the reader has not taken, and the writer goes on filling the
//   same half. Taken -> Idle means the reader now holds the half written
//   last, so the writer moves to the other half, the one the reader gave up
//   at its take, and starts it as `Carry` says.
// - endWrite (writer): Idle -> Written publishes the half, then unlocks.
// - takeForReading / takeForConsuming (reader): Written -> Taken switches the
//   reader to the half written last; otherwise it keeps its half.
//
// Invariant: in state Written the writers' half is not the reader's; the take
// makes them the same, and the next beginWrite moves the writers away before
// it touches anything. So a writer only ever touches the half the reader
// gave up at its last take, or (Carry::ReaderList) reads the reader's half,
// which the reader then only reads too. Each side's index is its own: the
// writers' index is guarded by the mutex, the reader's by being one thread.
//
// Memory orders: every change of the state word is a compare-and-swap with
// acq_rel. The writer's Idle -> Written releases what it wrote into its half
// to the reader's Written -> Taken; the reader's Written -> Taken releases
// its last use of the half it gives up to the writer's Taken -> Idle, after
// which the writer may overwrite that half.
//
// Threads: writers any thread, the reader one thread for the buffer's life.
// The halves keep their capacity, so a writer allocates only when its list
// grows past anything it held before and the reader never allocates or
// frees.

#include <atomic>
#include <cassert>
#include <cstdint>
#include <mutex>
#include <vector>

/// How a writer's half starts once the reader has taken the last write.
enum class DoubleBufferCarry {
    /// As a copy of the reader's list: writers amend or replace the list the
    /// reader sees (a clip's notes). The reader must not change its half.
    ReaderList,
    /// Empty: writers only append, and the reader consumes what it takes (an
    /// inbox of events). The reader owns its half until its next take.
    Nothing,
};

template <class T>
class DoubleBuffer
{
public:
    enum State : int32_t { Idle = 0, Written = 1, Taken = 2 };

    /// Holds a write open for its scope, so that endWrite also runs when the
    /// writer leaves early.
    class WriteGuard
    {
    public:
        explicit WriteGuard(DoubleBuffer& buffer) : m_buffer(buffer), m_half(buffer.beginWrite()) {}
        ~WriteGuard() { m_buffer.endWrite(); }
        WriteGuard(const WriteGuard&) = delete;
        WriteGuard& operator=(const WriteGuard&) = delete;

        std::vector<T>& half() { return m_half; }

    private:
        DoubleBuffer& m_buffer;
        std::vector<T>& m_half;
    };

    explicit DoubleBuffer(DoubleBufferCarry carry = DoubleBufferCarry::ReaderList) : m_carry(carry) {}
    DoubleBuffer(const DoubleBuffer&) = delete;
    DoubleBuffer& operator=(const DoubleBuffer&) = delete;

    // -- Writers, any thread --------------------------------------------------

    /// Locks the mutex and answers the writable half; change it only until
    /// endWrite.
    std::vector<T>& beginWrite()
    {
        m_mutex.lock();
        int32_t expected = Written;
        if (!m_state.compare_exchange_strong(expected, Idle, std::memory_order_acq_rel)) {
            expected = Taken;
            if (m_state.compare_exchange_strong(expected, Idle, std::memory_order_acq_rel)) {
                const uint8_t readerHalf = m_writeIndex;
                m_writeIndex = uint8_t(1 - m_writeIndex);
                if (m_carry == DoubleBufferCarry::ReaderList)
                    m_half[m_writeIndex] = m_half[readerHalf];
                else
                    m_half[m_writeIndex].clear();
            }
        }
        return m_half[m_writeIndex];
    }

    /// Publishes the half and unlocks.
    void endWrite()
    {
        int32_t expected = Idle;
        m_state.compare_exchange_strong(expected, Written, std::memory_order_acq_rel);
        m_mutex.unlock();
    }

    // -- The reader -----------------------------------------------------------

    /// Carry::ReaderList: the newest published list, valid and unchanged
    /// until the reader's next take.
    const std::vector<T>& takeForReading()
    {
        assert(m_carry == DoubleBufferCarry::ReaderList);
        return take();
    }

    /// Carry::Nothing: what writers published since the last take (or what
    /// the reader left of its half). The reader may change and empty it; it
    /// is the reader's until its next take.
    std::vector<T>& takeForConsuming()
    {
        assert(m_carry == DoubleBufferCarry::Nothing);
        return take();
    }

private:
    std::vector<T>& take()
    {
        int32_t expected = Written;
        if (m_state.compare_exchange_strong(expected, Taken, std::memory_order_acq_rel))
            m_readIndex = uint8_t(1 - m_readIndex);
        return m_half[m_readIndex];
    }

    const DoubleBufferCarry m_carry;
    std::mutex m_mutex;
    std::atomic<int32_t> m_state{Idle};
    std::vector<T> m_half[2];
    uint8_t m_readIndex = 1;  // the reader's
    uint8_t m_writeIndex = 0; // the writers', under m_mutex
};
