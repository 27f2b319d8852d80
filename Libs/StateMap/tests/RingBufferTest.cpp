/*
 * Checks a byte queue made of chunks that is also a QIODevice. The tests write a stream whose
 * bytes can be computed from their position, then read, seek, peek and consume, comparing the
 * result with the same computation. Stream positions keep counting while buffer offsets start
 * again at the front after a consume, so the expected pattern tells which bytes were dropped.
 */
#include "StateMap/RingBuffer.h"

#include <gtest/gtest.h>

#include <QByteArray>

namespace {

using qelUtils::RingBuffer;

// Byte i of the stream is i mod 251, so a wrong offset shows as a wrong value.
QByteArray pattern(qint64 from, qint64 length)
{
    QByteArray bytes(int(length), '\0');
    // The period 251 does not divide 65536, so chunks do not start alike: byte 0 holds 0, while
    // byte 65536 holds 25.
    for (qint64 i = 0; i < length; ++i)
        bytes[int(i)] = char((from + i) % 251);
    return bytes;
}

// Moves the counter on by the length, so the next call continues the pattern where this one
// stopped.
void writeStream(RingBuffer& buffer, qint64* written, qint64 length)
{
    const QByteArray bytes = pattern(*written, length);
    buffer.append(bytes.constData(), length);
    *written += length;
}

TEST(RingBuffer, WritesFillChunksOfAtLeast64KiB)
{
    struct Case
    {
        std::vector<qint64> writes;
        std::vector<std::pair<int, int>> chunks; // (bytes held, capacity)
    };
    // In the second case the first chunk has 25536 bytes free after one write. The next write
    // fills them and puts its other 14464 into a new chunk. A first write of 100000 gets a chunk
    // of exactly that size.
    const Case cases[] = {
        {{100000}, {{100000, 100000}}},
        {{40000, 40000}, {{65536, 65536}, {14464, 65536}}},
        {{10, 20}, {{30, 65536}}},
        {{65536, 1}, {{65536, 65536}, {1, 65536}}},
    };
    for (const Case& c : cases) {
        RingBuffer buffer;
        qint64 written = 0;
        for (qint64 w : c.writes)
            writeStream(buffer, &written, w);
        EXPECT_EQ(buffer.size(), written);
        // The loop below indexes the expected list by chunk number, so the counts have to agree
        // first.
        ASSERT_EQ(buffer.chunkCount(), int(c.chunks.size()));
        for (int i = 0; i < buffer.chunkCount(); ++i) {
            EXPECT_EQ(buffer.chunk(i).size(), c.chunks[i].first) << "chunk " << i;
            EXPECT_EQ(buffer.chunk(i).capacity(), c.chunks[i].second) << "chunk " << i;
        }
    }
}

TEST(RingBuffer, ReadsAcrossChunkBoundariesAndSeeks)
{
    RingBuffer buffer;
    qint64 written = 0;
    writeStream(buffer, &written, 40000);
    writeStream(buffer, &written, 40000);
    ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));

    EXPECT_EQ(buffer.read(10), pattern(0, 10));
    ASSERT_TRUE(buffer.seek(65530));
    // Six bytes come from the end of the first chunk and six from the start of the second.
    EXPECT_EQ(buffer.read(12), pattern(65530, 12)) << "across the boundary";
    ASSERT_TRUE(buffer.seek(65536));
    EXPECT_EQ(buffer.read(5), pattern(65536, 5)) << "first byte of the second chunk";
    ASSERT_TRUE(buffer.seek(0));
    EXPECT_EQ(buffer.readAll(), pattern(0, 80000));
    EXPECT_TRUE(buffer.atEnd());
    EXPECT_TRUE(buffer.read(1).isEmpty());

    // Bytes appended while reading at the end become readable.
    writeStream(buffer, &written, 3);
    EXPECT_EQ(buffer.read(3), pattern(80000, 3));
}

TEST(RingBuffer, ConsumeDropsWholeChunksAndKeepsTheRest)
{
    RingBuffer buffer;
    qint64 written = 0;
    writeStream(buffer, &written, 40000);
    writeStream(buffer, &written, 40000);

    buffer.consume(10);
    EXPECT_EQ(buffer.size(), 80000 - 10);
    EXPECT_EQ(buffer.chunkCount(), 2);
    // The length goes in as the number wanted and comes back as the number available at the
    // returned pointer.
    int length = 100;
    const char* front = buffer.peek(&length);
    ASSERT_NE(front, nullptr);
    EXPECT_EQ(QByteArray(front, length), pattern(10, 100));

    // 10 and 65526 make 65536, so the first chunk is used up and goes, leaving 80000 - 65536 =
    // 14464 bytes.
    buffer.consume(65536 - 10); // exactly the rest of the first chunk
    EXPECT_EQ(buffer.chunkCount(), 1);
    EXPECT_EQ(buffer.size(), 14464);
    length = 1 << 20;
    front = buffer.peek(&length);
    EXPECT_EQ(length, 14464) << "peek stops at the chunk's end";
    EXPECT_EQ(QByteArray(front, length), pattern(65536, 14464));

    // Reading after a consume starts at the new front.
    ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
    EXPECT_EQ(buffer.read(4), pattern(65536, 4));
    // Drops the 4 bytes just read and closes the device, so it has to be opened again before more
    // is read.
    buffer.consumeRead();
    EXPECT_FALSE(buffer.isOpen());
    EXPECT_EQ(buffer.size(), 14460);
    ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
    EXPECT_EQ(buffer.readAll(), pattern(65540, 14460));
    buffer.close();

    buffer.consume(1 << 30); // more than held: everything, nothing below zero
    EXPECT_EQ(buffer.size(), 0);
    length = 5;
    EXPECT_EQ(buffer.peek(&length), nullptr);
    EXPECT_EQ(length, 0);
}

TEST(RingBuffer, SharedChunksDropAndClear)
{
    RingBuffer buffer;
    const QByteArray shared = pattern(0, 1000);
    buffer.appendChunk(shared);
    // An empty array adds no chunk, so the count below stays at one.
    buffer.appendChunk(QByteArray());
    ASSERT_EQ(buffer.chunkCount(), 1);
    EXPECT_EQ(buffer.chunk(0).constData(), shared.constData()) << "shared, not copied";

    // Starts at 1000 so that the written bytes continue the pattern of the shared chunk.
    qint64 written = 1000;
    writeStream(buffer, &written, 500); // never written into the shared chunk
    ASSERT_EQ(buffer.chunkCount(), 2);
    EXPECT_EQ(shared, pattern(0, 1000));

    buffer.consume(100);
    // Drops the 900 bytes that the consume left in the shared chunk, so only the 500 written ones
    // remain.
    buffer.dropFirstChunk();
    EXPECT_EQ(buffer.size(), 500);
    ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
    EXPECT_EQ(buffer.readAll(), pattern(1000, 500));
    buffer.close();

    // Asking for 10 bytes still gives a chunk with the minimum capacity of 65536.
    buffer.reserveChunk(10);
    EXPECT_EQ(buffer.chunk(buffer.chunkCount() - 1).capacity(), 65536);
    buffer.clear();
    EXPECT_EQ(buffer.size(), 0);
    EXPECT_EQ(buffer.chunkCount(), 0);
    // The counter was not reset with the buffer, so the new bytes continue the pattern at 1500.
    writeStream(buffer, &written, 7);
    ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
    EXPECT_EQ(buffer.readAll(), pattern(1500, 7));
}

} // namespace
