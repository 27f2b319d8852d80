/*
 * Keeps bytes in one heap block, tracking the used length apart from the capacity, and moves them
 * to a new block when an append, a resize or a terminator needs room. The terminator lies past the
 * counted length, so the next append overwrites it.
 */
#include "K7Base/K7ByteBuffer.h"

#include <climits>
#include <cstring>
#include <new>

K7ByteBuffer::K7ByteBuffer(int capacity)
{
    if (capacity >= 0) {
        m_data = new (std::nothrow) char[size_t(capacity)];
        m_capacity = m_data ? capacity : 0;
    }
}

K7ByteBuffer::~K7ByteBuffer() { delete[] m_data; }

// Callers must pass at least m_length, because the whole content is copied unchecked. The old
// block is freed only after the new one exists, so failure leaves the content intact.
bool K7ByteBuffer::grow(long long newCapacity)
{
    if (newCapacity > INT_MAX)
        return false;
    char* bigger = new (std::nothrow) char[size_t(newCapacity)];
    if (!bigger)
        return false;
    if (m_data && m_length > 0)
        std::memcpy(bigger, m_data, size_t(m_length));
    delete[] m_data;
    m_data = bigger;
    m_capacity = int(newCapacity);
    return true;
}

bool K7ByteBuffer::append(const void* bytes, int count)
{
    if (count < 0 || !bytes)
        return count == 0 && !bytes;
    const bool text = count == 0;
    const long long stored = text ? (long long)std::strlen(static_cast<const char*>(bytes)) + 1 : count;
    const long long needed = (long long)m_length + stored;
    if (needed > m_capacity || !m_data) {
        // With no capacity, "abc" stores 4 bytes, allocates 6 and counts 3.
        long long grown = needed * 3 / 2;
        if (grown > INT_MAX)
            grown = needed;
        if (!grow(grown))
            return false;
    }
    std::memcpy(m_data + m_length, bytes, size_t(stored));
    m_length += int(text ? stored - 1 : stored);
    return true;
}

bool K7ByteBuffer::resize(int length)
{
    if (length < 0)
        return false;
    if (length >= m_capacity || !m_data) {
        if (!grow(length))
            return false;
    }
    // Shrinking leaves old bytes behind; clearing here stops them reappearing.
    if (length > m_length)
        std::memset(m_data + m_length, 0, size_t(length - m_length));
    m_length = length;
    return true;
}

const char* K7ByteBuffer::cString()
{
    if (!m_data)
        return nullptr;
    // A full block must move to fit the zero, which invalidates earlier pointers.
    if (m_length >= m_capacity && !grow((long long)m_length + 1))
        return nullptr;
    m_data[m_length] = 0;
    return m_data;
}

char* K7ByteBuffer::release(int* length)
{
    if (!cString()) {
        if (length)
            *length = 0;
        return nullptr;
    }
    if (length)
        *length = m_length;
    char* block = m_data;
    // Keeps the destructor from freeing the caller's block.
    m_data = nullptr;
    m_length = 0;
    m_capacity = 0;
    return block;
}
