// Standard MIDI Files built in memory, and the byte buffer.
#include "K7Base/K7ByteBuffer.h"
#include "K7Base/K7MidiFileWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes image(K7MidiFileWriter& w)
{
    int size = 0;
    const uint8_t* p = w.finish(&size);
    return p ? Bytes(p, p + size) : Bytes();
}

/// The bytes of the first track's events (after its length field), without
/// the closing end-of-track.
Bytes firstTrackEvents(K7MidiFileWriter& w)
{
    const Bytes b = image(w);
    // 14 bytes of file header and 8 of track header make 22, and the end-of-track event takes the
    // last 4. This fits one-track files only; a second track would be included.
    return b.size() >= 26 ? Bytes(b.begin() + 22, b.end() - 4) : Bytes();
}

TEST(K7MidiFile, HeaderAndFormatZeroTrack)
{
    K7MidiFileWriter w(1000);
    ASSERT_TRUE(w.beginFile("Track", "(c) us", 480));
    w.addEvent(0x90, 60, 100);
    const Bytes b = image(w);
    const Bytes header = {0x4D, 0x54, 0x68, 0x64, 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0, 'M', 'T', 'r', 'k'};
    ASSERT_GE(b.size(), header.size());
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 18), header);
    // Notice first (FF 02), then the name (FF 03), then the note, then the end.
    const Bytes events = {0x00, 0xFF, 0x02, 6, '(', 'c', ')', ' ', 'u', 's',
                          0x00, 0xFF, 0x03, 5, 'T', 'r', 'a', 'c', 'k',
                          0x00, 0x90, 60, 100,
                          0x00, 0xFF, 0x2F, 0x00};
    EXPECT_EQ(Bytes(b.begin() + 22, b.end()), events);
    // Big-endian, counting the bytes after the field itself, end-of-track included: 10 + 9 + 4 + 4
    // = 27 here.
    const uint32_t trackLength = uint32_t(b[18]) << 24 | b[19] << 16 | b[20] << 8 | b[21];
    EXPECT_EQ(trackLength, events.size());
    EXPECT_EQ(image(w), b); // a second finish gives the same image
}

TEST(K7MidiFile, OnlyTheHeaderGivesNoFile)
{
    K7MidiFileWriter w(1000);
    ASSERT_TRUE(w.beginFile(nullptr, nullptr, 480));
    int size = 7;
    EXPECT_EQ(w.finish(&size), nullptr);
    EXPECT_EQ(size, 0);
}

TEST(K7MidiFile, DeltasAreVariableLengthQuantities)
{
    struct Case { int ticks; Bytes expected; };
    // Seven bits to a byte, with the high bit set on each but the last: 128 is 1 * 128 + 0, so 81
    // 00. 0x0FFFFFFF fills 28 bits, the most four bytes can hold.
    const Case cases[] = {
        {0, {0x00}}, {127, {0x7F}}, {128, {0x81, 0x00}}, {16384, {0x81, 0x80, 0x00}},
        {0x0FFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (const Case& c : cases) {
        K7MidiFileWriter w(1000);
        ASSERT_TRUE(w.beginFile(nullptr, nullptr, 480));
        // Set directly, so the encoding is tested without the rounding in advance().
        w.pendingTicks = c.ticks;
        w.addEvent(0x80, 1, 2);
        Bytes expected = c.expected;
        expected.insert(expected.end(), {0x80, 1, 2});
        EXPECT_EQ(firstTrackEvents(w), expected) << c.ticks;
    }
}

TEST(K7MidiFile, BeatsRoundToWholeTicks)
{
    K7MidiFileWriter w(1000);
    ASSERT_TRUE(w.beginFile(nullptr, nullptr, 480));
    // The tick remainder starts at 0.5, so dropping the fraction rounds to the nearest tick, and
    // what is dropped carries into the next advance, so errors do not add up.
    w.advance(1.0);              // 480.5 -> 480, 0.5 left
    w.addEvent(0x90, 60, 1);
    w.advance(0.4 / 480.0);      // 0.9 -> 0
    w.addEvent(0x90, 61, 1);
    w.advance(0.2 / 480.0);      // 1.1 -> 1
    w.addEvent(0x90, 62, 1);
    EXPECT_DOUBLE_EQ(w.positionBeats, 1.0 + 0.6 / 480.0);
    // 480 is 3 * 128 + 96, hence 83 60; the second and third notes leave out the repeated status
    // 90.
    const Bytes expected = {0x83, 0x60, 0x90, 60, 1, 0x00, 61, 1, 0x01, 62, 1};
    EXPECT_EQ(firstTrackEvents(w), expected);
}

TEST(K7MidiFile, RunningStatusAndOneByteMessages)
{
    K7MidiFileWriter w(1000);
    ASSERT_TRUE(w.beginFile(nullptr, nullptr, 96));
    w.addEvent(0x90, 60, 100);
    w.addEvent(0x90, 62, 100);   // status omitted
    w.addTempo(120.0, 0, 4);     // a meta event breaks running status
    w.addEvent(0x90, 64, 100);
    w.addEvent(0xC3, 5, 99);     // program change: one data byte
    w.addEvent(0xD3, 40, 99);    // channel pressure: one data byte
    w.addEvent(0xB0, 200, 300);  // data bytes keep bit 7 clear
    // A system status (F0) and a value below 80 are refused: the returned length stays the same,
    // and no bytes for them show up in the expected events.
    const int before = w.length();
    EXPECT_EQ(w.addEvent(0xF0, 1, 2), before);
    EXPECT_EQ(w.addEvent(0x7F, 1, 2), before);
    const Bytes expected = {0x00, 0x90, 60, 100, 0x00, 62, 100,
                            0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,
                            0x00, 0x90, 64, 100, 0x00, 0xC3, 5, 0x00, 0xD3, 40,
                            0x00, 0xB0, 200 & 0x7F, 300 & 0x7F};
    EXPECT_EQ(firstTrackEvents(w), expected);
}

TEST(K7MidiFile, TempoWithTimeSignature)
{
    // 120 bpm is 500,000 microseconds per beat, 07 A1 20. The denominator is stored as a power of
    // two, 4 as 2 and 8 as 3, and a numerator of 0 leaves the time signature out.
    struct Case { double bpm; int num, den; Bytes expected; };
    const Case cases[] = {
        {120.0, 4, 4, {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xFF, 0x58, 0x04, 0x04, 0x02, 0x18, 0x08}},
        {120.0, 0, 4, {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}},
        {60.0, 6, 8, {0x00, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40, 0x00, 0xFF, 0x58, 0x04, 0x06, 0x03, 0x18, 0x08}},
    };
    for (const Case& c : cases) {
        K7MidiFileWriter w(1000);
        ASSERT_TRUE(w.beginFile(nullptr, nullptr, 480));
        ASSERT_TRUE(w.addTempo(c.bpm, c.num, c.den));
        EXPECT_EQ(firstTrackEvents(w), c.expected);
    }
    K7MidiFileWriter w(1000);
    ASSERT_TRUE(w.beginFile(nullptr, nullptr, 480));
    EXPECT_FALSE(w.addTempo(0.0, 4, 4));
    EXPECT_FALSE(w.addTempo(-10.0, 4, 4));
    EXPECT_FALSE(w.addTempo(1.0, 4, 4)); // 60,000,000 us does not fit 24 bits
}

TEST(K7MidiFile, SecondTrackMakesFormatOne)
{
    K7MidiFileWriter w(1000);
    ASSERT_TRUE(w.beginFile("Conductor", nullptr, 480));
    w.addTempo(100.0, 3, 4);
    w.advance(2.0); // dropped by beginTrack
    ASSERT_TRUE(w.beginTrack("Piano"));
    w.addEvent(0x90, 60, 90);
    const Bytes b = image(w);
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(b[9], 1);   // format 1
    EXPECT_EQ(b[11], 2);  // two tracks
    const uint32_t len1 = uint32_t(b[18]) << 24 | b[19] << 16 | b[20] << 8 | b[21];
    const size_t second = 22 + len1;
    ASSERT_LT(second + 8, b.size());
    // beginTrack closed the first track: its end-of-track has delta 0, not the 960 ticks of the
    // dropped advance.
    EXPECT_EQ(Bytes(b.begin() + second - 4, b.begin() + second), (Bytes{0x00, 0xFF, 0x2F, 0x00}));
    EXPECT_EQ(std::string(b.begin() + second, b.begin() + second + 4), "MTrk");
    const uint32_t len2 = uint32_t(b[second + 4]) << 24 | b[second + 5] << 16 | b[second + 6] << 8 | b[second + 7];
    EXPECT_EQ(second + 8 + len2, b.size());
    const Bytes track2 = {0x00, 0xFF, 0x03, 5, 'P', 'i', 'a', 'n', 'o', 0x00, 0x90, 60, 90, 0x00, 0xFF, 0x2F, 0x00};
    EXPECT_EQ(Bytes(b.begin() + second + 8, b.end()), track2);
}

TEST(K7MidiFile, AFullBufferIsReportedNotTruncated)
{
    K7MidiFileWriter w(100); // 68 bytes of events after the spare room
    ASSERT_TRUE(w.beginFile(nullptr, nullptr, 480));
    // With running status the first note takes 4 bytes and the other 39 take 3 each, 121 in all,
    // well over 68.
    for (int i = 0; i < 40; ++i)
        w.addEvent(0x90, i, 100);
    EXPECT_TRUE(w.droppedData());
    EXPECT_LE(w.length(), w.capacity() + 32);
    int size = 1;
    // One dropped event spoils the whole image: finish() answers null rather than a file with
    // notes missing.
    EXPECT_EQ(w.finish(&size), nullptr);
    EXPECT_EQ(size, 0);

    // The same events fit a large enough buffer.
    K7MidiFileWriter big(1000);
    ASSERT_TRUE(big.beginFile(nullptr, nullptr, 480));
    for (int i = 0; i < 40; ++i)
        big.addEvent(0x90, i, 100);
    EXPECT_FALSE(big.droppedData());
    EXPECT_NE(big.finish(&size), nullptr);
}

TEST(K7MidiFile, WithoutABufferNothingHappens)
{
    // 10 bytes cannot hold the spare room, so there is no buffer: capacity is -1 and the calls
    // below answer false, 0 or null.
    K7MidiFileWriter w(10);
    EXPECT_EQ(w.capacity(), -1);
    EXPECT_FALSE(w.beginFile("x", "y", 480));
    EXPECT_EQ(w.addEvent(0x90, 1, 1), 0);
    EXPECT_FALSE(w.beginTrack("z"));
    int size = 3;
    EXPECT_EQ(w.finish(&size), nullptr);

    // Here there is a buffer but no header yet, so an event is refused too.
    K7MidiFileWriter notBegun(1000);
    EXPECT_EQ(notBegun.addEvent(0x90, 1, 1), 0);
    EXPECT_FALSE(notBegun.beginFile(nullptr, nullptr, 0));
    // Bit 15 of the division marks SMPTE time in the file format, so 8000 cannot be a tick count.
    EXPECT_FALSE(notBegun.beginFile(nullptr, nullptr, 0x8000));
}

// ---------------------------------------------------------------- byte buffer

TEST(K7ByteBufferTest, TextsStayTerminatedWithoutCountingTheTerminator)
{
    // Length 0 asks append to measure the text up to its terminator. The block then needs room for
    // that byte too: 3 + 3 is 6, over the 4 asked for.
    K7ByteBuffer b(4);
    ASSERT_TRUE(b.append("abc", 0));
    EXPECT_EQ(b.size(), 3);
    ASSERT_TRUE(b.append("de", 0));
    EXPECT_EQ(b.size(), 5);
    EXPECT_GE(b.capacity(), 6); // (3 + 3) * 3 / 2 = 9
    EXPECT_STREQ(b.cString(), "abcde");
    ASSERT_TRUE(b.append("XYZ", 2));
    EXPECT_EQ(b.size(), 7);
    EXPECT_STREQ(b.cString(), "abcdeXY");
}

TEST(K7ByteBufferTest, GrowthResizeAndRelease)
{
    K7ByteBuffer b(2);
    ASSERT_TRUE(b.append("12345678", 8));
    EXPECT_EQ(b.capacity(), 12); // (0 + 8) * 3 / 2
    ASSERT_TRUE(b.resize(3));
    EXPECT_EQ(b.capacity(), 12);
    EXPECT_STREQ(b.cString(), "123");
    // resize() grows to the exact size, without the extra half that append() adds.
    ASSERT_TRUE(b.resize(20));
    EXPECT_EQ(b.capacity(), 20);
    EXPECT_EQ(b.cString()[3], 0); // new bytes are zero
    ASSERT_TRUE(b.resize(2));
    int length = -1;
    // release() hands the block to the caller, to be freed with delete[], and leaves the buffer
    // empty; length is the size 2, not the capacity 20.
    std::unique_ptr<char[]> block(b.release(&length));
    EXPECT_EQ(length, 2);
    EXPECT_STREQ(block.get(), "12");
    EXPECT_EQ(b.size(), 0);
    EXPECT_EQ(b.capacity(), 0);
    EXPECT_EQ(b.cString(), nullptr);
}

TEST(K7ByteBufferTest, NoBlockUntilSomethingIsAppended)
{
    // A negative capacity makes no block at first, so cString() is null; a negative length is
    // refused, and the first good append allocates.
    K7ByteBuffer b(-1);
    EXPECT_EQ(b.cString(), nullptr);
    EXPECT_FALSE(b.append("x", -1));
    ASSERT_TRUE(b.append("hi", 0));
    EXPECT_STREQ(b.cString(), "hi");
}

} // namespace
