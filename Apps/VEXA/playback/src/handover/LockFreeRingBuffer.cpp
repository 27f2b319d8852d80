/*
 * Moves bytes through a fixed array in which m_fill alone decides whether a call has room or data.
 * write passes its bytes to writeParts as a single part, and read does its check and copy through
 * peek before it consumes. Each check comes before the first copy, so a refused call leaves the
 * ring as it was.
 */
#include "handover/LockFreeRingBuffer.h"

#include <cstring>

QEL_PAUSE_HOOK_DEFINE(qelUtils::thread::RingPausePoint);

namespace qelUtils::thread {

LockFreeRingBuffer::LockFreeRingBuffer(uint32_t capacity)
    : m_data(new uint8_t[capacity > 0 ? capacity : 1]), m_capacity(capacity)
{
}

LockFreeRingBuffer::~LockFreeRingBuffer() = default;

bool LockFreeRingBuffer::write(const void* source, uint32_t count)
{
    const Part part{source, count};
    return writeParts(&part, 1);
}

bool LockFreeRingBuffer::writeParts(const Part* parts, int partCount)
{
    uint64_t total = 0;
    for (int i = 0; i < partCount; ++i)
        total += parts[i].bytes;
    // Acquire: room counted here was given back by a reader that had
    // finished copying those bytes out.
    const uint32_t fill = static_cast<uint32_t>(m_fill.load(std::memory_order_acquire));
    // The 64-bit total keeps large parts from wrapping to a small sum. With capacity 8 and fill 6,
    // a total of 3 exceeds the 2 left and is refused.
    if (total > m_capacity - fill)
        return false;
    // Must precede the modulo below: an empty unit is the only one a ring of capacity 0 accepts,
    // and % 0 is undefined.
    if (total == 0)
        return true;
    uint32_t at = m_writeIndex;
    for (int i = 0; i < partCount; ++i) {
        copyIn(at, parts[i].data, parts[i].bytes);
        at = static_cast<uint32_t>((uint64_t(at) + parts[i].bytes) % m_capacity);
    }
    m_writeIndex = at;
    RingPause::pass(RingPausePoint::WriteCopied, this);
    // Release: the copies above happen before the reader can count them.
    m_fill.fetch_add(static_cast<int32_t>(total), std::memory_order_release);
    return true;
}

bool LockFreeRingBuffer::peek(void* destination, uint32_t count) const
{
    // Acquire: pairs with the writer's release, so the counted bytes are there.
    if (static_cast<uint32_t>(m_fill.load(std::memory_order_acquire)) < count)
        return false;
    copyOut(m_readIndex, destination, count);
    return true;
}

bool LockFreeRingBuffer::read(void* destination, uint32_t count)
{
    if (!peek(destination, count))
        return false;
    // Keeps a zero-byte read on a ring of capacity 0 away from the modulo by zero.
    if (count == 0)
        return true;
    m_readIndex = static_cast<uint32_t>((uint64_t(m_readIndex) + count) % m_capacity);
    RingPause::pass(RingPausePoint::ReadCopied, this);
    // Release: the copy out happens before the writer may reuse the bytes.
    m_fill.fetch_sub(static_cast<int32_t>(count), std::memory_order_release);
    return true;
}

int32_t LockFreeRingBuffer::freeSpace() const
{
    // A snapshot: for the writer it can only grow until its next write, since only the reader
    // lowers fill.
    return static_cast<int32_t>(m_capacity) - m_fill.load(std::memory_order_acquire);
}

int32_t LockFreeRingBuffer::fillCount() const
{
    return m_fill.load(std::memory_order_acquire);
}

void LockFreeRingBuffer::clear()
{
    m_writeIndex = 0;
    m_readIndex = 0;
    m_fill.store(0, std::memory_order_release);
}

void LockFreeRingBuffer::copyIn(uint32_t at, const void* source, uint32_t count)
{
    // With capacity 8, at 6 and count 5, first is 2: two bytes go to 6 and 7, three to 0 through
    // 2.
    const uint32_t first = count < m_capacity - at ? count : m_capacity - at;
    std::memcpy(m_data.get() + at, source, first);
    std::memcpy(m_data.get(), static_cast<const uint8_t*>(source) + first, count - first);
}

void LockFreeRingBuffer::copyOut(uint32_t at, void* destination, uint32_t count) const
{
    // Same split as copyIn; without a wrap the second memcpy copies zero bytes.
    const uint32_t first = count < m_capacity - at ? count : m_capacity - at;
    std::memcpy(destination, m_data.get() + at, first);
    std::memcpy(static_cast<uint8_t*>(destination) + first, m_data.get(), count - first);
}

} // namespace qelUtils::thread
