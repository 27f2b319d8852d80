#pragma once
// A byte queue as a random-access QIODevice: written at the end, read from
// any position, consumed from the front. The bytes live in a list of chunks
// of at least 64 KiB, so appending seldom allocates and consuming drops whole
// chunks instead of moving bytes.
//
// Positions count from the first unconsumed byte. Writes always append,
// whatever the read position. Not thread-safe: one thread at a time.

#include <QByteArray>
#include <QIODevice>
#include <QList>

namespace qelUtils {

class RingBuffer : public QIODevice
{
    Q_OBJECT
public:
    /// Smallest capacity of a chunk the buffer allocates itself.
    static constexpr qint64 MinChunkSize = 65536;
    /// Largest chunk: a QByteArray holds less than 2 GiB.
    static constexpr qint64 MaxChunkSize = qint64(1) << 30;

    explicit RingBuffer(QObject* parent = nullptr);
    ~RingBuffer() override;

    bool isSequential() const override { return false; }
    /// Opening for reading positions at the first unconsumed byte.
    bool open(OpenMode mode) override;
    qint64 size() const override { return m_size; }
    bool seek(qint64 pos) override;

    void append(const char* data, qint64 length);
    /// Adds a non-empty array as a chunk of its own, shared rather than copied.
    void appendChunk(const QByteArray& chunk);
    /// Starts a new chunk with room for `capacity` bytes (at least MinChunkSize).
    void reserveChunk(qint64 capacity);
    /// Removes `length` bytes (clamped to size()) from the front and positions at 0.
    void consume(qint64 length);
    /// Closes the device and consumes everything before the read position.
    void consumeRead();
    /// The first unconsumed bytes of the first chunk: `*length` is lowered to
    /// what that chunk holds; null with 0 when empty.
    const char* peek(int* length) const;
    void dropFirstChunk();
    void clear();

    int chunkCount() const { return m_chunks.size(); }
    /// Chunk `index`, including bytes already consumed at the front of the first.
    const QByteArray& chunk(int index) const { return m_chunks.at(index); }

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 length) override;

private:
    void position(qint64 pos);
    void rewind();

    QList<QByteArray> m_chunks;
    qint64 m_readPos = 0;
    qint64 m_size = 0;
    int m_readChunk = -1;
    qint64 m_readOffset = 0;
    qint64 m_headConsumed = 0;
    // Bytes the last chunk may grow to; a shared chunk from appendChunk is
    // never written into, so its capacity is its size.
    qint64 m_tailCapacity = 0;
};

} // namespace qelUtils
