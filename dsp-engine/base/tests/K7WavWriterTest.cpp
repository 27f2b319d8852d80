// The engine's WAV writer, byte for byte.
#include "K7Base/K7WavWriter.h"

#include "K7TestFiles.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QFile>

#include <cstring>
#include <vector>

using k7test::MemoryFile;
using k7test::NullFile;

namespace {

// WAV samples are little-endian; the shift back down extends the sign of the 24-bit value.
int32_t sample24(const MemoryFile& f, size_t at)
{
    return int32_t(uint32_t(f.bytes[at]) << 8 | uint32_t(f.bytes[at + 1]) << 16 | uint32_t(f.bytes[at + 2]) << 24) >> 8;
}

// byteRate is rate * channels * bytes per sample and blockAlign is one frame, so 44100 Hz, 24 bits
// and 2 channels give 264600 and 6.
TEST(K7WavWriterHeader, FieldsPerBitDepth)
{
    struct Case { int rate, bits, channels; uint16_t format; uint32_t byteRate; uint16_t blockAlign; };
    const Case cases[] = {
        {44100, 24, 2, 1, 264600, 6},
        {44100, 32, 2, 3, 352800, 8},
        {48000, 16, 1, 1, 96000, 2},
        {96000, 32, 6, 3, 2304000, 24},
        {48000, 32, 64, 3, 12288000, 256}, // frame size past one byte
    };
    for (const Case& c : cases) {
        MemoryFile f;
        K7WavWriter w;
        ASSERT_TRUE(w.begin(&f, c.rate, c.bits, c.channels));
        // Here 32 bits means float, format 3, and the smaller depths are integer, format 1. The
        // float header is 14 bytes longer: 2 for the extension size and 12 for the fact chunk.
        const bool isFloat = c.format == 3;
        // Float: the format chunk's extension size, and a "fact" chunk.
        ASSERT_EQ(f.bytes.size(), isFloat ? 50u : 36u);
        EXPECT_EQ(f.text(0, 4), "RIFF");
        // The RIFF size is a placeholder until the sizes are patched.
        EXPECT_EQ(f.text(4, 4), "____");
        EXPECT_EQ(f.text(8, 8), "WAVEfmt ");
        EXPECT_EQ(f.u32(16), isFloat ? 18u : 16u);
        EXPECT_EQ(f.u16(20), c.format);
        EXPECT_EQ(f.u16(22), c.channels);
        EXPECT_EQ(f.u32(24), uint32_t(c.rate));
        EXPECT_EQ(f.u32(28), c.byteRate);
        EXPECT_EQ(f.u16(32), c.blockAlign);
        EXPECT_EQ(f.u16(34), c.bits);
        if (isFloat) {
            EXPECT_EQ(f.u16(36), 0u);
            EXPECT_EQ(f.text(38, 4), "fact");
            EXPECT_EQ(f.u32(42), 4u);
            EXPECT_EQ(f.u32(46), 0u);
        }
    }
}

TEST(K7WavWriterHeader, AFloatFileCountsItsFramesInBothModes)
{
    const float frames[6] = {0.5f, -0.5f, 0.25f, -0.25f, 1.0f, -1.0f};
    {
        MemoryFile f;
        K7WavWriter w(&f, 48000, 32, 2);
        ASSERT_TRUE(w.beginData());
        // The count is in samples, not frames: 6 floats on 2 channels are 3 frames and 24 bytes.
        // They start at 58, after the 50-byte header and the 8-byte chunk header, and end at 82.
        ASSERT_TRUE(w.writeInt32(frames, 6));
        ASSERT_TRUE(w.endData());
        // Kept with the data size, so a file that is never finished reads right.
        EXPECT_EQ(f.u32(46), 3u);
        EXPECT_EQ(f.text(50, 4), "data");
        EXPECT_EQ(f.u32(54), 24u);
        EXPECT_EQ(f.position(), 82);
        // After endData() a write makes a data chunk of its own. The frame count runs on over both
        // chunks, 3 + 2 = 5.
        ASSERT_TRUE(w.writeInt32(frames, 4));
        ASSERT_TRUE(w.finish());
        EXPECT_EQ(f.u32(46), 5u);
        EXPECT_EQ(f.u32(4), uint32_t(f.bytes.size() - 8));
    }
    {
        MemoryFile f;
        K7WavWriter w(&f, 44100, 32, 1);
        ASSERT_TRUE(w.writeInt32(frames, 6));
        ASSERT_TRUE(w.writeInt32(frames, 2));
        ASSERT_TRUE(w.finish());
        // In mono each sample is a frame, so the two chunks add up to 6 + 2.
        EXPECT_EQ(f.u32(46), 8u);
        float back[6];
        std::memcpy(back, &f.bytes[58], sizeof back);
        EXPECT_EQ(back[5], -1.0f);
    }
}

TEST(K7WavWriterHeader, RefusesFormatsTheHeaderCannotHold)
{
    struct Case { int rate, bits, channels; };
    // The channel count and the frame size are 16-bit fields. 70000 channels overflow the first;
    // 20000 channels fit, but their frame of 80000 bytes overflows the second.
    const Case cases[] = {{0, 16, 2}, {44100, 12, 2}, {44100, 16, 0}, {44100, 32, 70000}, {44100, 32, 20000}};
    for (const Case& c : cases) {
        MemoryFile f;
        K7WavWriter w;
        EXPECT_FALSE(w.begin(&f, c.rate, c.bits, c.channels));
        // The format is checked before anything is written, so a refused file stays untouched and
        // unattached.
        EXPECT_TRUE(f.bytes.empty());
        EXPECT_FALSE(w.hasFile());
    }
}

TEST(K7WavWriterOneShot, OddInt24ChunkGetsAPadByte)
{
    MemoryFile f;
    {
        K7WavWriter w(&f, 44100, 24, 1);
        const float s[3] = {0.0f, 0.5f, -0.5f};
        ASSERT_TRUE(w.writeInt24(s, 3));
        EXPECT_TRUE(w.finish());
    }
    // 36 header bytes, 8 for the chunk header, 9 of samples and 1 pad byte. The chunk's size field
    // leaves the pad out, while the RIFF size includes it.
    ASSERT_EQ(f.bytes.size(), 54u);
    EXPECT_EQ(f.text(36, 4), "data");
    EXPECT_EQ(f.u32(40), 9u);
    EXPECT_EQ(f.bytes[53], 0);
    EXPECT_EQ(f.u32(4), 46u); // 36 + 8 + 10 - 8
    // 0.5 is 4194304 and -0.5 is -4194304 (one lower for a negative value),
    // give or take one step of dither.
    EXPECT_NEAR(sample24(f, 47), 4194304, 1);
    EXPECT_NEAR(sample24(f, 50), -4194305, 1);
}

TEST(K7WavWriterOneShot, EachCallWritesOneCompleteChunk)
{
    MemoryFile f;
    K7WavWriter w(&f, 48000, 16, 2);
    const int16_t a[4] = {1, -1, 32767, -32768};
    ASSERT_TRUE(w.writeInt16(a, 4));
    const float b[2] = {1.5f, -2.0f};
    // writeInt32 stores the 32-bit words as they are, whatever depth the header names; 1.5 and
    // -2.0 come back unlimited. The second chunk starts at 36 + 8 + 8 = 52.
    ASSERT_TRUE(w.writeInt32(b, 2));
    ASSERT_TRUE(w.finish());
    EXPECT_EQ(f.text(36, 4), "data");
    EXPECT_EQ(f.u32(40), 8u);
    EXPECT_EQ(int16_t(f.u16(48)), 32767);
    EXPECT_EQ(int16_t(f.u16(50)), -32768);
    EXPECT_EQ(f.text(52, 4), "data");
    EXPECT_EQ(f.u32(56), 8u);
    float back[2];
    std::memcpy(back, &f.bytes[60], 8);
    EXPECT_EQ(back[0], 1.5f);
    EXPECT_EQ(back[1], -2.0f);
    EXPECT_EQ(f.u32(4), uint32_t(f.bytes.size() - 8));
}

TEST(K7WavWriterStreaming, DataSizeIsPatchedByEndData)
{
    MemoryFile f;
    K7WavWriter w(&f, 44100, 16, 2);
    ASSERT_TRUE(w.beginData());
    EXPECT_EQ(f.text(36, 4), "data");
    // The data size reads as unknown, all ones, until endData() or updateSizes() puts in the real
    // one.
    EXPECT_EQ(f.u32(40), 0xFFFFFFFFu);
    const int16_t s[4] = {1, 2, 3, 4};
    ASSERT_TRUE(w.writeInt16(s, 4));
    ASSERT_TRUE(w.writeInt16(s, 4));
    // While a data chunk is open, other chunks are refused, since their bytes would land among the
    // samples. The refusal does no harm to the stream, which closes normally below.
    EXPECT_FALSE(w.beginData()); // already streaming
    EXPECT_FALSE(w.writeAcidChunk(120.0f));
    ASSERT_TRUE(w.endData());
    EXPECT_EQ(f.u32(40), 16u);
    // Patching seeks back to offset 40, so the position has to return to the end or the next write
    // would overwrite samples.
    EXPECT_EQ(f.position(), 60); // back at the end
    ASSERT_TRUE(w.finish());
    EXPECT_EQ(f.u32(4), 52u);
    EXPECT_EQ(f.bytes.size(), 60u);
}

TEST(K7WavWriterStreaming, UpdateSizesMakesTheFileCompleteAndLaterWritesAppend)
{
    MemoryFile f;
    K7WavWriter w(&f, 48000, 32, 2);
    ASSERT_TRUE(w.beginData());
    const float frames[4] = {0.5f, -0.5f, 0.25f, -0.25f};
    ASSERT_TRUE(w.writeInt32(frames, 4));
    // The file is 50 + 8 + 16 = 74 bytes here, and the RIFF size leaves out its own first 8, which
    // gives 66.
    ASSERT_TRUE(w.updateSizes());
    EXPECT_EQ(f.u32(4), 50u + 16u);
    EXPECT_EQ(f.u32(46), 2u); // frames
    EXPECT_EQ(f.u32(54), 16u); // data bytes
    EXPECT_EQ(f.position(), 74); // back at the end, still open
    ASSERT_TRUE(w.writeInt32(frames, 2));
    ASSERT_TRUE(w.updateSizes());
    EXPECT_EQ(f.u32(4), 50u + 24u);
    EXPECT_EQ(f.u32(46), 3u);
    EXPECT_EQ(f.u32(54), 24u);
    ASSERT_TRUE(w.endData());
    ASSERT_TRUE(w.finish());
    EXPECT_EQ(f.bytes.size(), 82u);
    EXPECT_EQ(f.u32(4), 74u);
}

// The sizes for a handle of another thread's are what updateSizes writes:
// a copy of the file patched by them equals the file updateSizes patched,
// for float (with its frame count) and integer files.
TEST(K7WavWriterStreaming, SizesForAnotherHandleAreWhatUpdateSizesWrites)
{
    for (const int bits : {32, 16}) {
        SCOPED_TRACE(bits);
        MemoryFile f;
        K7WavWriter w(&f, 44100, bits, 2);
        ASSERT_TRUE(w.beginData());
        // Taken before any samples are written: the positions of the size fields are fixed once
        // the data chunk is open, and only the byte count changes later.
        const K7WavWriter::SizeLayout layout = w.sizeLayout();
        const int32_t words[6] = {1, 2, 3, 4, 5, 6};
        const int16_t shorts[6] = {1, 2, 3, 4, 5, 6};
        ASSERT_TRUE(bits == 32 ? w.writeInt32(words, 6) : w.writeInt16(shorts, 6));
        std::vector<uint8_t> patched = f.bytes;
        const K7WavWriter::SizeFields sizes = K7WavWriter::sizesFor(layout, w.dataBytes());
        // Float files have three sizes to patch, RIFF, frame count and data; integer files have no
        // frame count.
        EXPECT_EQ(sizes.count, bits == 32 ? 3 : 2);
        // The fields are stored little-endian, lowest byte first.
        for (int i = 0; i < sizes.count; ++i)
            for (int b = 0; b < 4; ++b)
                patched[size_t(sizes.fields[i].position + b)] = uint8_t(sizes.fields[i].value >> (8 * b));
        ASSERT_TRUE(w.updateSizes());
        EXPECT_EQ(patched, f.bytes);
    }
}

TEST(K7WavWriterStreaming, OddInt24CountGetsNoPad)
{
    MemoryFile f;
    K7WavWriter w(&f, 44100, 24, 1);
    ASSERT_TRUE(w.beginData());
    const float s[3] = {0.1f, 0.2f, 0.3f};
    ASSERT_TRUE(w.writeInt24(s, 3));
    ASSERT_TRUE(w.endData());
    ASSERT_TRUE(w.finish());
    // 44 + 9 bytes with no pad, where the one-shot call with the same count makes 54.
    EXPECT_EQ(f.bytes.size(), 53u);
    EXPECT_EQ(f.u32(40), 9u);
    EXPECT_EQ(f.u32(4), 45u); // odd RIFF size
}

TEST(K7WavWriterStreaming, DestroyedWithoutEndDataKeepsThePlaceholderButPatchesRiff)
{
    MemoryFile f;
    {
        WriteWAV w(&f, 44100, 24, 2);
        ASSERT_TRUE(w.beginData());
        const float planar[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        ASSERT_TRUE(w.write(planar, 4, 2));
    }
    // The destructor corrects the RIFF size on its own, but the data size is left to endData(), so
    // callers that stream must call it.
    EXPECT_EQ(f.u32(40), 0xFFFFFFFFu);
    EXPECT_EQ(f.u32(4), uint32_t(f.bytes.size() - 8));
}

TEST(K7WavWriterInterleaved, PlanarBecomesInterleaved)
{
    MemoryFile f;
    K7WavWriter w(&f, 48000, 24, 3);
    ASSERT_TRUE(w.beginData());
    // The count covers all channels, so it must be a multiple of them. 10 samples on 3 channels
    // are refused before the null pointer is read.
    EXPECT_FALSE(w.writeInterleavedInt24(nullptr, 10, 3)); // not whole frames
    const float one = 1.0f / 8388608.0f;
    // Channel c's frame i holds (100 * c + i) steps.
    std::vector<float> planar;
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 4; ++i)
            planar.push_back(float(100 * c + i) * one);
    // Channel c starts at planar[4 * c]. Channel 2 of frame 1 is planar[9], holds 201 steps and
    // lands at byte 44 + 3 * 5 = 59. Dither allows one step either way.
    ASSERT_TRUE(w.writeInterleavedInt24(planar.data(), 12, 3));
    ASSERT_EQ(f.bytes.size(), 44u + 36u);
    for (int i = 0; i < 4; ++i)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(sample24(f, 44 + 3 * (3 * i + c)), 100 * c + i, 1) << i << " " << c;
}

// A single frame is 3300 bytes here. Both frames must be written in full, 6600 bytes, however the
// conversion divides its work.
TEST(K7WavWriterInterleaved, MoreChannelsThanOneBlockStillProgresses)
{
    MemoryFile f;
    K7WavWriter w(&f, 48000, 24, 1100);
    ASSERT_TRUE(w.beginData());
    std::vector<float> planar(2 * 1100, 0.0f);
    ASSERT_TRUE(w.writeInterleavedInt24(planar.data(), int(planar.size()), 1100));
    EXPECT_EQ(w.dataBytes(), uint64_t(2 * 1100 * 3));
}

TEST(K7WavWriterAcid, ThirtyTwoBytesWithTheTempo)
{
    MemoryFile f;
    K7WavWriter w(&f, 44100, 16, 2);
    ASSERT_TRUE(w.writeAcidChunk(128.5f));
    // 36 header bytes, 8 for the chunk header and 24 of content, with the tempo as a float in the
    // last four.
    ASSERT_EQ(f.bytes.size(), 68u);
    EXPECT_EQ(f.text(36, 4), "acid");
    EXPECT_EQ(f.u32(40), 24u);
    EXPECT_EQ(f.u32(44), 5u);
    EXPECT_EQ(f.u16(48), 0);
    EXPECT_EQ(f.u32(52), 0u);
    EXPECT_EQ(f.u32(56), 0u);
    EXPECT_EQ(f.u16(60), 4);
    EXPECT_EQ(f.u16(62), 4);
    float tempo;
    std::memcpy(&tempo, &f.bytes[64], 4);
    EXPECT_EQ(tempo, 128.5f);
}

TEST(K7WavWriterFailures, WithoutAFileEveryOperationAnswersFalse)
{
    varnel::test::TempDir dir;
    const QByteArray path = dir.filePath("no/such/folder/x.wav").toUtf8();
    K7WavWriter w;
    // open() does not create missing folders, and after it fails the writer stays usable in the
    // sense that each call simply answers false.
    EXPECT_FALSE(w.open(path.constData(), 44100, 16, 2));
    const int16_t s[2] = {};
    const float fl[2] = {};
    EXPECT_FALSE(w.writeInt16(s, 2));
    EXPECT_FALSE(w.writeInt24(fl, 2));
    EXPECT_FALSE(w.writeInt32(fl, 2));
    EXPECT_FALSE(w.writeInterleavedInt24(fl, 2, 2));
    EXPECT_FALSE(w.writeAcidChunk(120.0f));
    EXPECT_FALSE(w.beginData());
    EXPECT_FALSE(w.endData());
    EXPECT_FALSE(w.updateSizes());
    EXPECT_FALSE(w.finish());
    EXPECT_FALSE(QFile::exists(QString::fromUtf8(path)));
}

TEST(K7WavWriterFailures, OpenWritesARealFile)
{
    varnel::test::TempDir dir;
    const QByteArray path = dir.filePath("own.wav").toUtf8();
    {
        K7WavWriter w;
        ASSERT_TRUE(w.open(path.constData(), 22050, 16, 1));
        ASSERT_TRUE(w.beginData());
        const int16_t s[3] = {1, 2, 3};
        ASSERT_TRUE(w.writeInt16(s, 3));
        ASSERT_TRUE(w.endData());
        EXPECT_TRUE(w.finish());
    }
    // The writer is gone by now, so its file is closed before being read back. The sizes are small
    // enough to check by their lowest byte: 50 - 8 = 42, and 3 samples of 2 bytes.
    QFile f(QString::fromUtf8(path));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray b = f.readAll();
    ASSERT_EQ(b.size(), 50);
    EXPECT_EQ(b.mid(0, 4), "RIFF");
    EXPECT_EQ(uint8_t(b[4]), 42);
    EXPECT_EQ(uint8_t(b[40]), 6);
}

TEST(K7WavWriterFailures, AShortWriteNeverLeavesAHeaderClaimingMissingSamples)
{
    // Room for the header, the data header and 10 samples, then half of the next write.
    MemoryFile f(36 + 8 + 20 + 4);
    K7WavWriter w(&f, 44100, 16, 1);
    ASSERT_TRUE(w.beginData());
    const int16_t s[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_TRUE(w.writeInt16(s, 10));
    EXPECT_FALSE(w.writeInt16(s, 4)); // only 4 of its 8 bytes arrive
    // A failed write is final: even a single sample is refused afterwards, because it would follow
    // a torn one.
    EXPECT_FALSE(w.writeInt16(s, 1)); // and nothing after a failure
    EXPECT_EQ(w.dataBytes(), 20u);
    // Patching still works on the full disk, since it overwrites bytes below the budget. The data
    // size covers the 20 confirmed bytes, and the RIFF size also counts the 4 that arrived from
    // the failed write.
    w.endData();
    EXPECT_FALSE(w.finish());
    EXPECT_EQ(f.u32(40), 20u);                      // only whole, confirmed samples
    EXPECT_EQ(f.u32(4), uint32_t(f.bytes.size() - 8)); // the file as it really is
    EXPECT_EQ(f.bytes.size(), 68u);
}

TEST(K7WavWriterFailures, AFullDiskFailsOpen)
{
    // On Linux this device opens normally but fails each write for lack of space, so open() has to
    // notice that the header did not get through.
    if (!QFile::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    K7WavWriter w;
    EXPECT_FALSE(w.open("/dev/full", 44100, 16, 2));
    EXPECT_FALSE(w.finish());
}

TEST(K7WavWriterLimits, StreamingStopsAtTheRiffSizeLimit)
{
    NullFile f;
    K7WavWriter w(&f, 48000, 32, 2);
    ASSERT_TRUE(w.beginData());
    // 4 MiB per call: 1023 calls fit below 4 GiB - 50 bytes of sample data, the 1024th does not.
    std::vector<float> block(1 << 20, 0.0f);
    int accepted = 0;
    while (w.writeInt32(block.data(), int(block.size())))
        ++accepted;
    EXPECT_EQ(accepted, 1023);
    // The file's end after the refused call; the check below shows that this call added nothing.
    const int64_t refusedAt = f.end;
    // A refusal writes nothing and is not a failure: what still fits goes in.
    const int64_t room = 0xFFFFFFFFll - 50 - int64_t(w.dataBytes());
    ASSERT_TRUE(w.writeInt32(block.data(), int(room / 4)));
    EXPECT_FALSE(w.writeInt32(block.data(), 1));
    EXPECT_EQ(f.end, refusedAt + room / 4 * 4);
    ASSERT_TRUE(w.endData());
    ASSERT_TRUE(w.finish());
    EXPECT_EQ(f.u32(54), uint32_t(w.dataBytes()));
    EXPECT_EQ(f.u32(46), uint32_t(w.dataBytes() / 8));
    EXPECT_EQ(uint64_t(f.u32(4)), uint64_t(f.end - 8));
    EXPECT_GE(f.u32(4), 0xFFFFFFFCu);
}

TEST(K7WavWriterLimits, OneShotChunkPastTheLimitIsRefused)
{
    NullFile f;
    K7WavWriter w(&f, 48000, 16, 2);
    // The writer learns of these bytes only through the file's position, so the limit must be
    // checked against that and not against its own count.
    f.skip(0xFFFFFF00ll - 36); // as if earlier chunks had filled the file
    const std::vector<int16_t> s(200, 0);
    EXPECT_FALSE(w.writeInt16(s.data(), 200)); // 0xFFFFFF00 + 408 - 8 > 0xFFFFFFFF
    // A refusal for size is not a failure, so a smaller chunk still goes in: 8 + 200 bytes bring
    // the RIFF size to 0xFFFFFFC8.
    ASSERT_TRUE(w.writeInt16(s.data(), 100));
    ASSERT_TRUE(w.finish());
    EXPECT_EQ(f.u32(4), 0xFFFFFF00u + 208u - 8u);
}

} // namespace
