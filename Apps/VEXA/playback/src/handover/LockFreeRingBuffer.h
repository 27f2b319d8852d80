#pragma once
// A byte ring through which exactly one writing thread hands data to exactly
// one reading thread, without a lock: the audio thread queues recorded input
// for the GUI thread's file writer, and the streaming stretcher keeps its
// rendered output between two reads.
//
// Design: the bytes live in one array allocated by the constructor and never
// resized. The write index belongs to the writer and the read index to the
// reader; neither side ever looks at the other's index. The only value both
// sides touch is fill, the bytes written and not yet read:
// - the writer copies its bytes first and then raises fill (fetch_add,
//   release), so a reader that loads fill (acquire) and finds the bytes
//   counted also sees them copied;
// - the reader copies its bytes out first and then lowers fill (fetch_sub,
//   release), so a writer that loads fill (acquire) and finds room also
//   finds the reader done with the bytes it is about to overwrite.
// A write or read that runs past the end of the array wraps in two pieces.
//
// writeParts queues several pieces (a block header and each channel's
// samples) as one unit: fill rises once, after the last piece, so the
// reader sees all of the unit or none of it.
//
// Neither side allocates, locks or waits; a full ring makes write answer
// false at once. clear is for neither side: only while no thread uses the
// ring.

#include "qelBase/PausePoint.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace qelUtils::thread {

/// Places inside the hand-over where a test can hold a thread, so that a
/// reader runs while a writer has copied but not yet counted its bytes (and
/// the other way round) on every run, not once in a million.
enum class RingPausePoint : int {
    /// Writer: the bytes are copied, fill is not raised yet.
    WriteCopied,
    /// Reader: the bytes are copied out, fill is not lowered yet.
    ReadCopied,
};

} // namespace qelUtils::thread

QEL_PAUSE_HOOK_DECLARE(qelUtils::thread::RingPausePoint);

namespace qelUtils::thread {

/// One process-wide hook; the object passed is the ring.
using RingPause = qel::PauseHook<RingPausePoint>;

class LockFreeRingBuffer
{
public:
    /// One piece of a unit queued by writeParts.
    struct Part
    {
        const void* data;
        uint32_t bytes;
    };

    /// Allocates `capacity` bytes (0 makes a ring that takes nothing).
    explicit LockFreeRingBuffer(uint32_t capacity);
    ~LockFreeRingBuffer();
    LockFreeRingBuffer(const LockFreeRingBuffer&) = delete;
    LockFreeRingBuffer& operator=(const LockFreeRingBuffer&) = delete;

    /// Writer. Queues `count` bytes; false, and nothing queued, when they do
    /// not fit into the free space.
    bool write(const void* source, uint32_t count);
    /// Writer. Queues the pieces in order as one unit; false, and nothing
    /// queued, when their sum does not fit.
    bool writeParts(const Part* parts, int partCount);

    /// Reader. Copies `count` bytes without consuming them; false when fewer
    /// are queued.
    bool peek(void* destination, uint32_t count) const;
    /// Reader. Copies and consumes `count` bytes; false, and nothing
    /// consumed, when fewer are queued.
    bool read(void* destination, uint32_t count);

    /// Either side: bytes that a write could queue now.
    int32_t freeSpace() const;
    /// Either side: bytes queued and not yet read.
    int32_t fillCount() const;
    uint32_t capacity() const { return m_capacity; }

    /// Empties the ring. Only while neither side is active.
    void clear();

private:
    void copyIn(uint32_t at, const void* source, uint32_t count);
    void copyOut(uint32_t at, void* destination, uint32_t count) const;

    std::unique_ptr<uint8_t[]> m_data;
    const uint32_t m_capacity;
    std::atomic<int32_t> m_fill{0};
    uint32_t m_writeIndex = 0; // the writer's alone
    uint32_t m_readIndex = 0;  // the reader's alone
};

} // namespace qelUtils::thread
