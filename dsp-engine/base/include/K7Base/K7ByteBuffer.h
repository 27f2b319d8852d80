#pragma once
// A growable byte buffer in which the patch writer and the slice player
// assemble their output. The content is kept zero-terminated on request
// (cString, release) without counting the terminator.

class K7ByteBuffer
{
public:
    /// A block of capacity bytes when capacity >= 0, none when it is negative.
    explicit K7ByteBuffer(int capacity = 0);
    K7ByteBuffer(const K7ByteBuffer&) = delete;
    K7ByteBuffer& operator=(const K7ByteBuffer&) = delete;
    ~K7ByteBuffer();

    /// Appends count bytes. count 0 with a non-null pointer appends a
    /// zero-terminated text with its terminator but counts only its characters.
    /// Growing makes room for (length + count) * 3 / 2 bytes. False (and
    /// nothing appended) for a negative count or when memory runs out.
    bool append(const void* bytes, int count);
    /// Sets the length; grows the block to exactly that length when needed.
    /// New bytes are zero.
    bool resize(int length);
    int size() const { return m_length; }
    int capacity() const { return m_capacity; }
    /// The data with a terminating zero after the last byte; null without a block.
    const char* cString();
    /// Hands the block (free with delete[]) to the caller, terminated as by
    /// cString, and stores its length when a pointer is given. The buffer is
    /// then empty: no block, length and capacity 0.
    char* release(int* length);

private:
    bool grow(long long newCapacity);

    int m_length = 0;
    int m_capacity = 0;
    char* m_data = nullptr;
};
