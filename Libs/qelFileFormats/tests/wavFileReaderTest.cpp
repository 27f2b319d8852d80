// The WAV reader: what it accepts, what it refuses, and the samples it delivers.
#include "qelFileFormats/wavFileReader.h"
#include "qelFileFormats/wavFileWriter.h"

#include "RiffBuilder.h"
#include "TestSupport/FifoRescue.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/WithoutProc.h"
#include "TestSupport/WorkFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QDir>
#include <QFile>

#include <sys/stat.h>

using wavtest::Bytes;
using wavtest::Format;
using wavtest::chunk;
using wavtest::fmtChunk;
using wavtest::riff;

namespace {

// Gives each test a folder of its own and a short way from bytes in memory to an open reader.
class WavReaderTest : public ::testing::Test
{
protected:
    // The name travels as UTF-8 in both directions, so a path with letters beyond ASCII does not
    // depend on the locale.
    std::filesystem::path file(const Bytes& b, const QString& name = "t.wav")
    {
        return std::filesystem::u8path(wavtest::save(m_dir.filePath(name), b).toUtf8().toStdString());
    }
    // Every call saves under the default name t.wav again. A test that needs another file under a
    // name of its own goes through m_dir.
    qel::refptr<wavFileReader> open(const Bytes& b) { return qel::refptr<wavFileReader>(new wavFileReader(file(b))); }

    varnel::test::TempDir m_dir;
};

Bytes someData(int bytes) { return Bytes().zeros(size_t(bytes)); }

// Each case breaks one thing in an otherwise readable file, and all are refused with the same
// text. The limits are tested just outside here (rates 999 and 1000001) and exactly on them in the
// next test.
TEST_F(WavReaderTest, RefusesEverythingOutsideTheReadFormats)
{
    struct Case { const char* what; Bytes file; };
    const Bytes data = chunk("data", someData(16));
    // The data chunk stays the same in all these cases, so a refusal can come only from the
    // changed format field.
    auto withFormat = [&](Format f) { return riff({fmtChunk(f), data}); };
    Format extensible; extensible.tag = 0xFFFE;
    Format float64; float64.tag = 3; float64.bits = 64;
    Format adpcm; adpcm.tag = 2;
    Format slow; slow.rate = 999;
    Format fast; fast.rate = 1000001;
    Format pcm64; pcm64.bits = 64;
    Format pcm12; pcm12.bits = 12;
    Format pcm4; pcm4.bits = 4;
    Format noChannels; noChannels.channels = 0;
    // Two channels of 16 bits make frames of 4 bytes, so a stored block align of 3 contradicts the
    // other fields.
    Format badAlign; badAlign.blockAlign = 3;
    Format float16; float16.tag = 3; float16.bits = 16;
    // The data chunk comes first and is whole. The format chunk then declares 16 bytes, but just
    // the tag and the channel count, 4 bytes, follow.
    Bytes shortFmt; // a format chunk that runs past the end of the file
    shortFmt.tag("RIFF").u32(20).tag("WAVE").append(data).tag("fmt ").u32(16).u16(1).u16(2);
    // The five stray bytes at the end are refused, while the next test accepts four and eight. A
    // change to how the tail is walked must keep both results.
    const Case cases[] = {
        {"not RIFF", Bytes().tag("RIFX").u32(4).tag("WAVE").append(fmtChunk(Format{})).append(data)},
        {"form AIFF", riff({fmtChunk(Format{}), data}, "AIFF")},
        {"no fmt", riff({data})},
        {"no data", riff({fmtChunk(Format{})})},
        {"extensible", withFormat(extensible)},
        {"float 64", withFormat(float64)},
        {"ADPCM", withFormat(adpcm)},
        {"rate 999", withFormat(slow)},
        {"rate 1000001", withFormat(fast)},
        {"PCM 64", withFormat(pcm64)},
        {"PCM 12", withFormat(pcm12)},
        {"PCM 4", withFormat(pcm4)},
        {"no channels", withFormat(noChannels)},
        {"block align", withFormat(badAlign)},
        {"float 16", withFormat(float16)},
        {"fmt cut short", shortFmt},
        {"5 stray bytes", riff({fmtChunk(Format{}), data, someData(5)})},
        {"empty file", Bytes()},
        {"header only", Bytes().tag("RIFF").u32(4)},
    };
    // As the message is the same throughout, the case name has to be added to tell which one
    // failed.
    for (const Case& c : cases) {
        try {
            open(c.file);
            ADD_FAILURE() << c.what << " was accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unsupported wave file format!") << c.what;
        }
    }
    // This uses the wide string constructor, and the file is missing rather than malformed. Only
    // the exception type is checked here; the text for a missing file is checked further down.
    EXPECT_THROW(wavFileReader(m_dir.filePath("missing.wav").toStdWString()), std::runtime_error);
}

// The chunk walk must not depend on order, on unknown chunks or on the size in the RIFF header.
// Chunks of odd length are followed by a pad byte in RIFF, so a walk that forgets it looks for the
// next header one byte too early.
TEST_F(WavReaderTest, AcceptsOddButValidLayouts)
{
    struct Case { const char* what; Bytes file; int frames; };
    const Bytes data4 = chunk("data", someData(16)); // 4 stereo 16-bit frames
    Format slowest; slowest.rate = 1000;
    Format fastest; fastest.rate = 1000000;
    Format extra; extra.extraBytes = 2;
    Format mono8; mono8.channels = 1; mono8.bits = 8;
    // Where two data chunks exist, the frame count tells which was taken: the first holds 8 bytes
    // or 2 frames, the later one 16 bytes or 4. In the mono 8-bit case 5 bytes are 5 frames, so
    // the pad byte is not counted as audio.
    const Case cases[] = {
        {"rate 1000", riff({fmtChunk(slowest), data4}), 4},
        {"rate 1000000", riff({fmtChunk(fastest), data4}), 4},
        {"data before fmt", riff({data4, fmtChunk(Format{})}), 4},
        {"other chunks passed over", riff({chunk("LIST", someData(10)), fmtChunk(Format{}), chunk("junk", someData(3)), data4}), 4},
        {"later data chunk wins", riff({chunk("data", someData(8)), fmtChunk(Format{}), data4}), 4},
        {"RIFF size disagrees", riff({fmtChunk(Format{}), data4}, "WAVE", 12345), 4},
        {"4 stray bytes", riff({fmtChunk(Format{}), data4, someData(4)}), 4},
        {"8 stray bytes", riff({fmtChunk(Format{}), data4, someData(8)}), 4},
        {"fmt with extra bytes", riff({fmtChunk(extra), data4}), 4},
        {"odd data padded", riff({fmtChunk(mono8), chunk("data", someData(5)), chunk("LIST", someData(2))}), 5},
        {"broadcast wave extras",
         riff({chunk("JUNK", someData(28)), fmtChunk(Format{}), chunk("bext", someData(602)), chunk("iXML", someData(99)),
               chunk("LIST", someData(40)), data4, chunk("cue ", someData(28)), chunk("PAD ", someData(4000))}),
         4},
    };
    for (const Case& c : cases) {
        try {
            // The reader is released at the end of each turn, before the next case is saved under
            // the same name.
            auto r = open(c.file);
            EXPECT_EQ(r->lengthInFrames(), c.frames) << c.what;
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.what << ": " << e.what();
        }
    }
}

TEST_F(WavReaderTest, FormatFieldsAsStored)
{
    // Three channels of 24 bits give frames of 3 x 3 = 9 bytes, so 90 bytes of data are 10 frames
    // and the byte rate is 48000 x 9 = 432000. The odd frame size would expose arithmetic that
    // assumes powers of two.
    Format f; f.channels = 3; f.rate = 48000; f.bits = 24;
    auto r = open(riff({fmtChunk(f), chunk("data", someData(9 * 10))}));
    EXPECT_EQ(r->channels(), 3);
    EXPECT_EQ(r->sampleRate(), 48000);
    EXPECT_EQ(r->byteRate(), 48000 * 9);
    EXPECT_EQ(r->blockAlign(), 9);
    EXPECT_EQ(r->bitsPerSample(), 24);
    EXPECT_EQ(r->formatTag(), 1);
    EXPECT_EQ(r->lengthInFrames(), 10);
}

// Integer samples are divided by the largest positive value of their width, so full scale up is
// exactly 1 and the lowest value falls slightly below -1: -32768 / 32767 is -1.0000305. For 8 bits
// the zero line is 128, so 0x00 gives -128 / 127 = -1.007874.
TEST_F(WavReaderTest, ConversionTable)
{
    struct Case { uint16_t tag; uint16_t bits; Bytes sample; float expected; };
    // The 32-bit rows pin a small dead zone around zero: 21 and -21 both come out as 0, while 22
    // gives 22 / 2147483647. Float samples are not clipped, as 1.5 and -7.25 show.
    const Case cases[] = {
        {1, 8, Bytes{0x80}, 0.0f},
        {1, 8, Bytes{0xFF}, 1.0f},
        {1, 8, Bytes{0x00}, -1.007874f},
        {1, 16, Bytes().u16(uint16_t(-32768)), -1.0000305f},
        {1, 16, Bytes().u16(32767), 1.0f},
        {1, 16, Bytes().u16(0), 0.0f},
        {1, 24, Bytes().u24(8388607), 1.0f},
        {1, 24, Bytes().u24(-8388608), -1.0000001f},
        {1, 24, Bytes().u24(-1), -1.1920930376163766e-07f},
        {1, 32, Bytes().u32(21), 0.0f},
        {1, 32, Bytes().u32(uint32_t(-21)), 0.0f},
        {1, 32, Bytes().u32(22), 1.0244548e-08f},
        {1, 32, Bytes().u32(2147483647), 1.0f},
        {3, 32, Bytes().f32(1.5f), 1.5f},
        {3, 32, Bytes().f32(-7.25f), -7.25f},
        {3, 32, Bytes().f32(1e-20f), 1e-20f},
    };
    for (const Case& c : cases) {
        Format f; f.tag = c.tag; f.bits = c.bits; f.channels = 1;
        // Five copies: the in-place conversion must not mix neighbours up.
        Bytes data;
        for (int i = 0; i < 5; ++i)
            data.append(c.sample);
        auto r = open(riff({fmtChunk(f), chunk("data", data)}));
        float out[6];
        // The sixth slot is a guard. The stored samples can be wider or narrower than a float, and
        // a conversion in the caller's buffer must not spill past the five samples asked for.
        out[5] = 42.0f;
        ASSERT_EQ(r->read(out, 0, 5), 5);
        for (int i = 0; i < 5; ++i)
            EXPECT_FLOAT_EQ(out[i], c.expected) << "tag " << c.tag << " bits " << c.bits;
        EXPECT_EQ(out[5], 42.0f);
    }
}

TEST_F(WavReaderTest, FloatFilesAreDeliveredBitForBit)
{
    // Infinity, a NaN, a negative zero and a value near the bottom of the range would each be
    // altered by scaling, clipping or a cleanup of small numbers.
    const float values[] = {0.0f, -0.0f, 1.5f, -3.0f, std::numeric_limits<float>::infinity(), 1e-30f,
                            std::numeric_limits<float>::quiet_NaN()};
    Bytes data;
    for (float v : values)
        data.f32(v);
    Format f; f.tag = 3; f.bits = 32; f.channels = 1;
    auto r = open(riff({fmtChunk(f), chunk("data", data)}));
    float out[7];
    ASSERT_EQ(r->read(out, 0, 7), 7);
    // The bytes are compared because == would fail for the NaN, which equals nothing, and would
    // pass for a zero that had lost its sign.
    EXPECT_EQ(std::memcmp(out, values, sizeof values), 0);
}

// Positions and counts in read() are in samples, while the length is in frames: 1000 stereo frames
// are 2000 samples. Sample i of the built file has the value i, so a shifted read shows at once.
// The factor 3.051850947599719e-05 is 1 / 32767.
TEST_F(WavReaderTest, LengthAndReadBoundaries)
{
    auto r = open(wavtest::stereo16(1000));
    EXPECT_EQ(r->lengthInFrames(), 1000);
    std::vector<float> buf(2000);
    EXPECT_EQ(r->read(buf.data(), 0, 2000), 2000);
    EXPECT_FLOAT_EQ(buf[1999], float(1999 * 3.051850947599719e-05));
    // One sample is left from index 1999, so the request for 10 is cut to 1. Starting at the end,
    // index 2000, gives 0 and is no error.
    EXPECT_EQ(r->read(buf.data(), 1999, 10), 1);
    EXPECT_EQ(r->read(buf.data(), 2000, 10), 0);
    EXPECT_EQ(r->read(buf.data(), -1, 10), 0); // never the header as audio
    EXPECT_EQ(r->read(buf.data(), 0, 0), 0);
    EXPECT_EQ(r->read(nullptr, 0, 10), 0);
    // In the middle, many blocks of the backward conversion.
    EXPECT_EQ(r->read(buf.data(), 301, 1500), 1500);
    for (int i = 0; i < 1500; ++i)
        ASSERT_FLOAT_EQ(buf[size_t(i)], float((301 + i) * 3.051850947599719e-05)) << i;
}

// The length counts whole frames; a read ends with them too, so a caller
// reading until nothing comes never gets half a frame.
TEST_F(WavReaderTest, ATrailingPartOfAFrameIsNotRead)
{
    // Five 16-bit samples are 10 bytes, and at 4 bytes a frame that is 2 whole frames with 2 bytes
    // over.
    Bytes data;
    for (int i = 0; i < 5; ++i) // two stereo frames and the left sample of a third
        data.u16(uint16_t(100 + i));
    auto r = open(riff({fmtChunk(Format{}), chunk("data", data)}));
    EXPECT_EQ(r->lengthInFrames(), 2);
    std::vector<float> buf(8, 42.0f);
    EXPECT_EQ(r->read(buf.data(), 0, 8), 4);
    // The fifth slot still holds its fill value, so the left-over sample was not even written into
    // the buffer beyond the returned count.
    EXPECT_EQ(buf[4], 42.0f);
    EXPECT_EQ(r->read(buf.data(), 4, 2), 0);
}

TEST_F(WavReaderTest, TruncatedDataGivesOnlyTheSamplesThatAreThere)
{
    Bytes data;
    for (int i = 0; i < 200; ++i)
        data.u16(uint16_t(1000 + i));
    // Declares 2000 frames, holds 100.
    Bytes file = riff({fmtChunk(Format{})});
    // The header claims 8000 bytes, which is 2000 stereo frames, but 400 bytes or 200 samples
    // follow. The chunk is put on by hand because its size has to be false.
    file.tag("data").u32(8000).append(data);
    auto r = open(file);
    // The length repeats the header's claim. What bounds the reads below is the end of the file,
    // so a caller must go by the count read() returns.
    EXPECT_EQ(r->lengthInFrames(), 2000);
    std::vector<float> buf(4000, 42.0f);
    EXPECT_EQ(r->read(buf.data(), 0, 4000), 200);
    EXPECT_FLOAT_EQ(buf[199], float(1199 * 3.051850947599719e-05));
    EXPECT_EQ(buf[200], 42.0f);
    // From sample 150 there are 50 left of the 200 present. From 300 there are none, although the
    // claimed length of 4000 samples would allow the read.
    EXPECT_EQ(r->read(buf.data(), 150, 100), 50);
    EXPECT_EQ(r->read(buf.data(), 300, 100), 0);
}

// A file its writer is done with: sizes left as placeholders count what is
// there, as sox and libsndfile read such files; true sizes count as they
// say, and an empty data chunk before others holds nothing.
TEST_F(WavReaderTest, FramesInFileCountWhatIsThereWhenTheSizesArePlaceholders)
{
    Bytes audio;
    for (int i = 0; i < 2 * 100; ++i)
        audio.u16(uint16_t(i));
    const Bytes format = fmtChunk(Format{});
    const Bytes list = chunk("LIST", Bytes().tag("INFO"));
    // RIFF header (12) + fmt chunk (24) + data header (8).
    constexpr uint32_t kDataHeaderEnd = 44;
    // The audio is appended whatever the two sizes claim, so a case can lie about it in either
    // field separately.
    const auto withSizes = [&](uint32_t riffSize, uint32_t dataSize, const Bytes& after = Bytes()) {
        Bytes file;
        file.tag("RIFF").u32(riffSize).tag("WAVE").append(format).tag("data").u32(dataSize).append(audio).append(after);
        return file;
    };
    struct Case
    {
        const char* what;
        Bytes file;
        int length;
        int inFile;
    };
    // Each row gives the length by the header and then the count by measuring. A data size of 0 is
    // read as a placeholder when audio follows that the RIFF size does not account for. In the row
    // with another chunk, the RIFF size covers that chunk, so the empty data is taken at its word.
    // The odd byte makes 401 bytes, still 100 whole frames.
    const Case cases[] = {
        {"true sizes", riff({format, chunk("data", audio)}), 100, 100},
        {"true sizes, a chunk after the data", riff({format, chunk("data", audio), list}), 100, 100},
        {"data size all ones", withSizes(0xFFFFFFFFu, 0xFFFFFFFFu), 0, 100},
        {"data size 0, RIFF size 0", withSizes(0, 0), 0, 100},
        {"data size 0, RIFF size all ones", withSizes(0xFFFFFFFFu, 0), 0, 100},
        {"data size 0, RIFF size \"____\"", withSizes(0x5F5F5F5Fu, 0), 0, 100},
        {"data size 0, RIFF size up to the data header", withSizes(kDataHeaderEnd - 8, 0), 0, 100},
        {"claims more than it holds", withSizes(kDataHeaderEnd - 8 + 4000, 4000), 1000, 100},
        {"an odd byte at the end", withSizes(0, 0, Bytes().u8(7)), 0, 100},
        {"an empty data chunk, then another chunk", riff({format, chunk("data", Bytes()), list}), 0, 0},
        {"an empty data chunk, nothing after it", riff({format, chunk("data", Bytes())}), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = open(c.file);
        EXPECT_EQ(r->lengthInFrames(), c.length);
        // An assertion that stops the test, because the buffer below is sized from the expected
        // count and read with the reader's own.
        ASSERT_EQ(r->framesInFile(), c.inFile);
        // Counting must not change the length, which is shared with clones and bounds their reads.
        // Using the count takes the explicit setLengthInFrames() that follows.
        EXPECT_EQ(r->lengthInFrames(), c.length) << "only counted";
        r->setLengthInFrames(r->framesInFile());
        // There is room for one frame more than the file holds. The read asks for that too and has
        // to stop at the real end, or before the odd byte.
        std::vector<float> buf(size_t(2 * c.inFile + 2), 42.0f);
        EXPECT_EQ(r->read(buf.data(), 0, int(buf.size())), 2 * c.inFile);
        if (c.inFile > 0)
            EXPECT_FLOAT_EQ(buf[size_t(2 * c.inFile - 1)], float((2 * c.inFile - 1) * 3.051850947599719e-05));
    }
}

// Measured anew: a file that grew since it was opened counts its new frames.
TEST_F(WavReaderTest, FramesInFileSeeWhatTheFileGainedSinceItWasOpened)
{
    const QByteArray path = m_dir.filePath("growing.wav").toUtf8();
    qel::refptr<wavFileWriter> writer(new wavFileWriter);
    // The arguments are frames per write, rate, channels and quality. A block of 128 samples is
    // therefore 64 stereo frames, exactly the most one 16-bit write takes.
    ASSERT_TRUE(writer->open(path.constData(), 64, 44100, 2, 0));
    std::vector<float> block(128, 0.25f);
    ASSERT_TRUE(writer->write(block.data(), 128));
    // The file grows beside its name until the writer's close.
    const std::string growing = varnel::test::workFileBeside(QString::fromUtf8(path)).toStdString();
    // Opened after the first block and kept for the whole test, so a count remembered from the
    // constructor would stay at 64 and fail below.
    qel::refptr<wavFileReader> r(new wavFileReader(std::filesystem::u8path(growing)));
    EXPECT_EQ(r->framesInFile(), 64);
    ASSERT_TRUE(writer->write(block.data(), 128));
    EXPECT_EQ(r->framesInFile(), 128);
    EXPECT_TRUE(writer->close());
    // The close gives the finished file its real name. The reader goes on with the file it has
    // open and finds the same 128 frames.
    EXPECT_EQ(r->framesInFile(), 128);
}

// The length is one value held in common by a reader, its clones and their clones. Setting it
// through one of them bounds the reads of all: 500 stereo frames allow 1000 samples, though the
// file holds 2000.
TEST_F(WavReaderTest, SharedLengthReachesEveryClone)
{
    auto r = open(wavtest::stereo16(1000));
    qel::refptr<qelAudioFormatReader> a(r->clone());
    qel::refptr<qelAudioFormatReader> b(a->clone());
    r->setLengthInFrames(500);
    // The cast gives the three list elements one type, without which the braced list could not be
    // deduced.
    for (qelAudioFormatReader* x : {static_cast<qelAudioFormatReader*>(r.get()), a.get(), b.get()}) {
        EXPECT_EQ(x->lengthInFrames(), 500);
        std::vector<float> buf(2000);
        EXPECT_EQ(x->read(buf.data(), 0, 2000), 1000);
        EXPECT_EQ(x->read(buf.data(), 1000, 10), 0);
    }
    // Set through the clone of a clone and seen at the original, so the sharing works in both
    // directions. A negative length becomes 0.
    b->setLengthInFrames(-3);
    EXPECT_EQ(r->lengthInFrames(), 0);
}

// Clones share their original's descriptor: each reads at its own place,
// on threads of their own at once, every sample where it lies.
TEST_F(WavReaderTest, ClonesOnThreadsOfTheirOwnEachReadAtTheirOwnPlace)
{
    // 20000 stereo frames are 40000 samples, more than a 16-bit value can count. The samples wrap,
    // 32768 being stored as -32768, which is why the check below casts to int16_t.
    auto r = open(wavtest::stereo16(20000));
    constexpr int kReaders = 4;
    std::vector<qel::refptr<qelAudioFormatReader>> clones;
    for (int i = 0; i < kReaders; ++i)
        clones.emplace_back(r->clone());
    // Each thread counts in an element of its own, and the vector is read after all of them have
    // been joined, so no lock is needed.
    std::vector<int> wrong(kReaders, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kReaders; ++i)
        threads.emplace_back([&, i] {
            std::vector<float> buf(100);
            // Each from a place of its own, in blocks, round the file.
            for (int step = 0; step < 400; ++step) {
                // The last possible start is 39899, and 39899 + 100 stays within the 40000
                // samples, so every read must come back full. The offset of 9973 keeps the threads
                // apart, so a file position shared between clones would deliver samples from the
                // wrong place.
                const int first = (i * 9973 + step * 100) % 39900;
                if (clones[size_t(i)]->read(buf.data(), first, 100) != 100)
                    ++wrong[size_t(i)];
                // The comparison is exact because the reader's result is expected to be the same
                // product rounded to float.
                for (int k = 0; k < 100; ++k)
                    if (buf[size_t(k)] != float(int16_t(first + k) * 3.051850947599719e-05))
                        ++wrong[size_t(i)];
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrong, std::vector<int>(kReaders, 0));
}

// The header of an unfinished file says nothing useful about its length, so the reader starts at 0
// frames and waits for the recording side to publish a length. Until then read() delivers nothing,
// although 64 frames are already in the file.
TEST_F(WavReaderTest, AFileStillBeingWrittenHoldsNoFramesUntilTold)
{
    const QByteArray path = m_dir.filePath("live.wav").toUtf8();
    qel::refptr<wavFileWriter> writer(new wavFileWriter);
    ASSERT_TRUE(writer->open(path.constData(), 64, 44100, 2, 0));
    std::vector<float> block(128, 0.25f);
    ASSERT_TRUE(writer->write(block.data(), 128));

    const std::string live = varnel::test::workFileBeside(QString::fromUtf8(path)).toStdString();
    qel::refptr<wavFileReader> r(new wavFileReader(std::filesystem::u8path(live)));
    EXPECT_EQ(r->lengthInFrames(), 0); // data size still 0xFFFFFFFF
    std::vector<float> buf(128);
    EXPECT_EQ(r->read(buf.data(), 0, 128), 0);
    // The one call that makes the written frames readable; the reader is not opened again.
    r->setLengthInFrames(64);
    EXPECT_EQ(r->read(buf.data(), 0, 128), 128);
    EXPECT_FLOAT_EQ(buf[127], float(8191 * 3.051850947599719e-05)); // 0.25 x 32767, truncated
    EXPECT_TRUE(writer->close());
}

// Reads that continue one another (a recording played while it grows, a
// conversion) see every block the writer added since the last read, and a
// read elsewhere in between takes its place and comes back.
TEST_F(WavReaderTest, ReadsInSequenceSeeWhatAGrowingFileGained)
{
    const QByteArray path = m_dir.filePath("growing.wav").toUtf8();
    qel::refptr<wavFileWriter> writer(new wavFileWriter);
    ASSERT_TRUE(writer->open(path.constData(), 64, 44100, 2, 0));
    const std::string growing = varnel::test::workFileBeside(QString::fromUtf8(path)).toStdString();
    qel::refptr<wavFileReader> r(new wavFileReader(std::filesystem::u8path(growing)));
    std::vector<float> block(128);
    std::vector<float> buf(128);
    // Half a step above the 16-bit value 100 x (block + 1), which the
    // writer's truncation keeps.
    const auto sampleValue = [](int blockIndex) { return (100.0f * float(blockIndex + 1) + 0.5f) / 32767.0f; };
    for (int b = 0; b < 40; ++b) {
        SCOPED_TRACE(b);
        std::fill(block.begin(), block.end(), sampleValue(b));
        ASSERT_TRUE(writer->write(block.data(), 128));
        // The length is raised after the write and before the read. In the other order the reader
        // would be allowed samples that are not in the file yet.
        r->setLengthInFrames(64 * (b + 1));
        ASSERT_EQ(r->read(buf.data(), 128 * b, 128), 128);
        EXPECT_FLOAT_EQ(buf.front(), float(100 * (b + 1)) * 3.051850947599719e-05f);
        EXPECT_FLOAT_EQ(buf.back(), buf.front());
        // True for blocks 4, 13, 22 and 31. The jump to the start breaks the sequence, and the
        // next turn has to find its place at 128 x b again.
        if (b % 9 == 4) {
            ASSERT_EQ(r->read(buf.data(), 0, 2), 2);
            EXPECT_FLOAT_EQ(buf[0], 100 * 3.051850947599719e-05f);
        }
    }
    EXPECT_TRUE(writer->close());
}

TEST_F(WavReaderTest, NonAsciiPathsAsWideStrings)
{
    // The name holds letters of two and three bytes in UTF-8, and goes in as a wide string, so the
    // constructor's conversion is what is tested.
    const QString name = m_dir.filePath(QString::fromUtf8("Grüße ♪.wav"));
    wavtest::save(name, wavtest::stereo16(3));
    wavFileReader r(name.toStdWString());
    EXPECT_EQ(r.lengthInFrames(), 3);
}

} // namespace

// A session names its audio files: a name that leads to a FIFO, a device or
// a folder is refused without waiting on it, saying what it is. A clone
// reads the file its original opened, whatever took the name since.
TEST_F(WavReaderTest, ANameThatIsNoRegularFileIsRefusedWithoutWaitingOnIt)
{
    const QString fifo = m_dir.filePath("fifo.wav");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString zero = m_dir.filePath("zero.wav");
    ASSERT_TRUE(QFile::link("/dev/zero", zero));
    ASSERT_TRUE(QDir(m_dir.path()).mkdir("folder.wav"));
    // Each name ends in .wav, so nothing but the kind of file behind it can cause the refusal. The
    // missing file keeps the system's own words.
    const std::pair<QString, const char*> refused[] = {
        {fifo, "it is a FIFO"},
        {zero, "it is a device"},
        {m_dir.filePath("folder.wav"), "it is a folder"},
        {m_dir.filePath("missing.wav"), "No such file or directory"},
    };
    for (const auto& [name, why] : refused) {
        SCOPED_TRACE(name.toStdString());
        // Started before the open, so that a reader which does wait is let go and the test fails
        // instead of hanging.
        varnel::test::FifoRescue rescue(fifo);
        try {
            wavFileReader(std::filesystem::u8path(name.toStdString()));
            ADD_FAILURE() << "it was read";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), why);
        }
        EXPECT_FALSE(rescue.stop()) << "the open waited on the FIFO";
    }

    const std::filesystem::path path = file(wavtest::stereo16(16));
    qel::refptr<wavFileReader> reader(new wavFileReader(path));
    const QString name = QString::fromStdString(path.u8string());
    // The name is taken away while the reader holds the file, and a FIFO is put in its place. A
    // clone that opened the path again would wait on the FIFO or be refused.
    ASSERT_TRUE(QFile::remove(name));
    ASSERT_EQ(::mkfifo(QFile::encodeName(name).constData(), 0600), 0);
    varnel::test::FifoRescue rescue(name);
    qel::refptr<qelAudioFormatReader> clone(reader->clone());
    EXPECT_FALSE(rescue.stop()) << "the clone's open waited on the FIFO";
    std::vector<float> samples(8);
    std::vector<float> cloned(8);
    // The reader's own samples serve as the reference for the clone: the same 8 from the same
    // start.
    EXPECT_EQ(reader->read(samples.data(), 0, 8), 8);
    ASSERT_EQ(clone->read(cloned.data(), 0, 8), 8);
    EXPECT_EQ(cloned, samples);
}

namespace {

/// A 16-bit stereo file with `chunks` chunks in all: its format, `chunks`
/// - 2 empty padding chunks, and four frames of data.
std::string manyChunks(int chunks)
{
    // The form type is counted by the RIFF size and the 8 bytes before it are not. With the body
    // starting here, its length is the size to store.
    std::string body = "WAVE";
    const Bytes format = fmtChunk(Format{});
    body.append(reinterpret_cast<const char*>(format.bytes().data()), format.size());
    body.reserve(body.size() + size_t(chunks) * 8 + 32);
    // Each padding chunk is an id and a size of zero, 8 bytes in all. The length is passed
    // explicitly because the text contains zero bytes, at which a plain C string would end.
    for (int i = 0; i < chunks - 2; ++i)
        body.append("JUNK\0\0\0\0", 8);
    const Bytes data = chunk("data", Bytes().zeros(16));
    body.append(reinterpret_cast<const char*>(data.bytes().data()), data.size());
    const uint32_t size = uint32_t(body.size());
    std::string file = "RIFF";
    // The size is stored with its lowest byte first, as RIFF requires, whatever the byte order of
    // the machine.
    for (int i = 0; i < 4; ++i)
        file.push_back(char(size >> (8 * i)));
    return file + body;
}

} // namespace

// A file of a million empty chunks (8 MB) would hold the reader for
// seconds: past the bound it is refused with why, unwalked beyond it; a
// file of as many chunks as the bound allows reads.
TEST_F(WavReaderTest, AFileOfMoreChunksThanAnyWaveFileHasIsRefusedSayingWhy)
{
    const QString atBound = m_dir.filePath("bound.wav");
    const QString countless = m_dir.filePath("countless.wav");
    // One file holds exactly the permitted number of chunks, format and data included; the other
    // is far beyond it. The data chunk comes last, so the first file reads only if the walk
    // reaches the final permitted chunk.
    for (const auto& [path, chunks] : {std::pair{atBound, RIFFReader::kMaxChunks}, std::pair{countless, 1000000}}) {
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        const std::string bytes = manyChunks(chunks);
        ASSERT_EQ(out.write(bytes.data(), qint64(bytes.size())), qint64(bytes.size()));
    }
    qel::refptr<wavFileReader> reader(new wavFileReader(std::filesystem::u8path(atBound.toStdString())));
    EXPECT_EQ(reader->lengthInFrames(), 4);
    try {
        wavFileReader(std::filesystem::u8path(countless.toStdString()));
        ADD_FAILURE() << "it was read";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "it holds more than 10000 chunks, more than any wave file has");
    }
}

// The parameter is the way in which /proc is taken from the process that runs the check.
class WavReaderWithoutProc : public ::testing::TestWithParam<varnel::test::WithoutProc::Way>
{
protected:
    varnel::test::TempDir m_dir;
};

// A system without /proc reads wave files as any other: the reader and its
// clone read the samples of the file found.
TEST_P(WavReaderWithoutProc, AWaveFileReadsAndItsCloneToo)
{
    // Saved before the child runs, so the check itself does nothing but open, clone and read.
    const QString path = wavtest::save(m_dir.filePath("t.wav"), wavtest::stereo16(8));
    varnel::test::WithoutProc child;
    // The check reports through its returned text and not through test assertions. An empty string
    // means that it passed; any other text comes back through failure().
    const bool passed = child.run(GetParam(), [&]() -> std::string {
        qel::refptr<wavFileReader> reader(new wavFileReader(std::filesystem::u8path(path.toStdString())));
        qel::refptr<qelAudioFormatReader> clone(reader->clone());
        std::vector<float> samples(16);
        std::vector<float> cloned(16);
        if (reader->read(samples.data(), 0, 16) != 16 || clone->read(cloned.data(), 0, 16) != 16)
            return "the samples were not all read";
        for (int i = 0; i < 16; ++i)
            if (samples[size_t(i)] != float(i * 3.051850947599719e-05) || cloned[size_t(i)] != samples[size_t(i)])
                return "sample " + std::to_string(i) + " is " + std::to_string(samples[size_t(i)]);
        return {};
    });
    // Skipped when the environment could not be set up, for which whyNot() has a reason. A failed
    // check leaves that empty and goes on to the expectation below.
    if (!passed && !child.whyNot().isEmpty())
        GTEST_SKIP() << "no namespace without /proc: " << child.whyNot().toStdString();
    EXPECT_TRUE(passed) << child.failure().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Ways, WavReaderWithoutProc,
                         ::testing::Values(varnel::test::WithoutProc::Way::Privileged,
                                           varnel::test::WithoutProc::Way::UserNamespace),
                         [](const ::testing::TestParamInfo<varnel::test::WithoutProc::Way>& info) {
                             // Names made here appear in the test's full name, where googletest
                             // permits letters, digits and underscores.
                             return info.param == varnel::test::WithoutProc::Way::Privileged ? "Privileged"
                                                                                              : "UserNamespace";
                         });
