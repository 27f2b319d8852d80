/*
 * Keeps a byte queue as a list of QByteArray chunks and lets it be read as a QIODevice. Writes
 * fill the last chunk or add one, while consume() and dropFirstChunk() take bytes off the front.
 * Reading only moves a cursor and removes nothing. m_headConsumed counts the bytes already used up
 * in the first chunk, and m_size excludes them.
 */
#include "StateMap/RingBuffer.h"

#include <algorithm>
#include <cstring>

namespace qelUtils {

RingBuffer::RingBuffer(QObject* parent) : QIODevice(parent) {}

RingBuffer::~RingBuffer() = default;

bool RingBuffer::open(OpenMode mode)
{
    if (!QIODevice::open(mode))
        return false;
    if (mode & ReadOnly)
        position(0);
    return true;
}

bool RingBuffer::seek(qint64 pos)
{
    if (!QIODevice::seek(pos))
        return false;
    position(pos);
    return true;
}

void RingBuffer::position(qint64 pos)
{
    m_readPos = pos;
    // -1 means no readable byte at this position; readData() tries again once m_size has grown
    // past it.
    m_readChunk = -1;
    m_readOffset = 0;
    if (m_size == 0 || pos < 0)
        return;
    // With chunks of 10 and 20 bytes and 4 consumed, position 8 gives offset 12, which is byte 2
    // of the second chunk.
    qint64 offset = pos + m_headConsumed;
    for (int i = 0; i < m_chunks.size(); ++i) {
        const qint64 length = m_chunks.at(i).size();
        if (offset < length) {
            m_readChunk = i;
            m_readOffset = offset;
            return;
        }
        offset -= length;
    }
}

qint64 RingBuffer::readData(char* data, qint64 maxSize)
{
    // Bytes appended after the position reached the end become readable.
    if (m_readChunk < 0 && m_readPos < m_size)
        position(m_readPos);
    if (m_readChunk < 0 || maxSize <= 0 || m_readPos >= m_size)
        return 0;
    qint64 copied = 0;
    while (copied < maxSize && m_readChunk >= 0) {
        const QByteArray& current = m_chunks.at(m_readChunk);
        const qint64 n = std::min<qint64>(current.size() - m_readOffset, maxSize - copied);
        std::memcpy(data + copied, current.constData() + m_readOffset, size_t(n));
        copied += n;
        m_readOffset += n;
        // Leaves a finished chunk at once. After the last one the cursor is -1, even if that chunk
        // can still grow; position() finds the place again later.
        if (m_readOffset == current.size()) {
            m_readOffset = 0;
            if (++m_readChunk == m_chunks.size())
                m_readChunk = -1;
        }
    }
    m_readPos += copied;
    return copied;
}

qint64 RingBuffer::writeData(const char* data, qint64 length)
{
    append(data, length);
    return length;
}

void RingBuffer::append(const char* data, qint64 length)
{
    qint64 left = length;
    while (left > 0) {
        // m_tailCapacity is how far the last chunk may grow within its reservation. It can be
        // stale once the list is empty, hence the isEmpty() test.
        qint64 room = m_chunks.isEmpty() ? 0 : m_tailCapacity - m_chunks.last().size();
        if (room <= 0) {
            reserveChunk(left);
            room = m_tailCapacity;
        }
        const qint64 n = std::min(room, left);
        m_chunks.last().append(data, int(n));
        data += n;
        left -= n;
    }
    if (length > 0)
        m_size += length;
}

void RingBuffer::appendChunk(const QByteArray& chunk)
{
    if (chunk.isEmpty())
        return;
    m_chunks.append(chunk);
    // Capacity equal to size leaves no room, so the next append() starts a new chunk instead of
    // detaching and copying this shared array.
    m_tailCapacity = chunk.size();
    m_size += chunk.size();
}

void RingBuffer::reserveChunk(qint64 capacity)
{
    // Small writes share a chunk of at least MinChunkSize; what exceeds MaxChunkSize is spread
    // over several by the loop in append().
    const qint64 reserved = std::clamp(capacity, MinChunkSize, MaxChunkSize);
    QByteArray chunk;
    chunk.reserve(int(reserved));
    m_chunks.append(chunk);
    m_tailCapacity = reserved;
}

void RingBuffer::consume(qint64 length)
{
    length = std::clamp<qint64>(length, 0, m_size);
    qint64 left = length;
    while (left > 0 && !m_chunks.isEmpty()) {
        // With chunks of 10 and 20 bytes and 4 consumed, consume(8) drops the first chunk for its
        // remaining 6 and sets m_headConsumed to 2 in the next.
        const qint64 unconsumed = m_chunks.first().size() - m_headConsumed;
        if (left >= unconsumed) {
            m_chunks.removeFirst();
            m_headConsumed = 0;
            left -= unconsumed;
        } else {
            m_headConsumed += left;
            left = 0;
        }
    }
    m_size -= length;
    rewind();
}

void RingBuffer::consumeRead()
{
    // Read before close(), which resets the position to 0. pos() counts what the caller has read,
    // whereas m_readPos can be ahead by what QIODevice buffers.
    const qint64 readTo = pos();
    close();
    consume(readTo);
}

// On entry *length is the most the caller wants, on return what lies contiguous at the pointer, so
// a longer run takes several peek() and consume() rounds. The read position stays put.
const char* RingBuffer::peek(int* length) const
{
    if (m_size == 0) {
        *length = 0;
        return nullptr;
    }
    qint64 skip = m_headConsumed;
    for (const QByteArray& chunk : m_chunks) {
        const qint64 left = chunk.size() - skip;
        if (left > 0) {
            *length = int(std::min<qint64>(*length, left));
            return chunk.constData() + skip;
        }
        skip = 0;
    }
    *length = 0;
    return nullptr;
}

void RingBuffer::dropFirstChunk()
{
    if (m_chunks.isEmpty())
        return;
    // The consumed part left m_size earlier, so only the rest is subtracted.
    m_size -= m_chunks.first().size() - m_headConsumed;
    m_chunks.removeFirst();
    m_headConsumed = 0;
    rewind();
}

void RingBuffer::clear()
{
    m_chunks.clear();
    m_size = 0;
    m_headConsumed = 0;
    m_tailCapacity = 0;
    rewind();
}

void RingBuffer::rewind()
{
    // Positions count from the first unconsumed byte, which has just moved.
    if (isOpen())
        QIODevice::seek(0);
    position(0);
}

} // namespace qelUtils
