// The WAV writer: the file it leaves, per quality, and its failures. While it
// writes, the file lies beside its name, which holds what it held until the
// close.
#include "qelFileFormats/qelFileFormats.h"
#include "qelFileFormats/wavFileReader.h"
#include "qelFileFormats/wavFileWriter.h"

#include "TestSupport/LinkTraps.h"
#include "TestSupport/SmallFileSystem.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/WorkFile.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <thread>
#include <vector>

namespace {

// A file that cannot be opened gives the same empty array as an empty one. Where the difference
// matters, the tests ask for the file's existence as well.
QByteArray contents(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Reads a little-endian value byte by byte. The step through uint8_t is needed because char may be
// signed, and a byte such as 0xC4 would otherwise spread its sign over the higher bits.
uint32_t u32(const QByteArray& b, int at)
{
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16
        | uint32_t(uint8_t(b[at + 3])) << 24;
}

int32_t s16(const QByteArray& b, int at) { return int16_t(uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8)); }


// The three bytes are placed in the upper part of 32 bits and shifted back down, so the sign bit
// of the sample fills the top byte. 00 00 80 becomes 0x80000000 and then -8388608; FF FF FF
// becomes -1.
int32_t s24(const QByteArray& b, int at)
{
    return int32_t(uint32_t(uint8_t(b[at])) << 8 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 24) >> 8;
}

class WavWriterTest : public ::testing::Test
{
protected:
    QByteArray path(const QString& name) const { return m_dir.filePath(name).toUtf8(); }
    qel::refptr<wavFileWriter> writer() const { return qel::refptr<wavFileWriter>(new wavFileWriter); }

    varnel::test::TempDir m_dir;
};

// Pins the plain PCM header byte for byte, before and after the close. The close has to fill in
// two sizes: the RIFF size at offset 4, which is the file size less 8, and the data size at offset
// 40.
TEST_F(WavWriterTest, GoldenHeaderStereo44100Quality0)
{
    const QByteArray p = path("golden.wav");
    auto w = writer();
    ASSERT_TRUE(w->open(p.constData(), 1000, 44100, 2, 0));
    // While open: nothing under the name; placeholder sizes beside it.
    EXPECT_FALSE(QFileInfo::exists(QString::fromUtf8(p)));
    QByteArray open = contents(varnel::test::workFileBeside(QString::fromUtf8(p)));
    // The whole header is in the file as soon as open() returns, before any sample, so a reader
    // can open a recording that has just begun.
    ASSERT_EQ(open.size(), 44);
    EXPECT_EQ(open.mid(4, 4), QByteArray("____"));
    EXPECT_EQ(u32(open, 40), 0xFFFFFFFFu);

    // 2000 samples are 1000 stereo frames of 4 bytes, so 4000 bytes follow the 44 of the header.
    std::vector<float> silence(2000, 0.0f);
    ASSERT_TRUE(w->write(silence.data(), 2000));
    ASSERT_TRUE(w->close());
    const QByteArray b = contents(QString::fromUtf8(p));
    ASSERT_EQ(b.size(), 4044);
    const unsigned char golden[44] = {
        'R', 'I', 'F', 'F', 0xC4, 0x0F, 0x00, 0x00, 'W', 'A', 'V', 'E',  // RIFF size 4036
        'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 2, 0,                      // PCM, stereo
        0x44, 0xAC, 0x00, 0x00, 0x10, 0xB1, 0x02, 0x00,                   // 44100, 176400
        4, 0, 16, 0, 'd', 'a', 't', 'a', 0xA0, 0x0F, 0x00, 0x00};         // align 4, 16 bits, 4000
    EXPECT_EQ(b.left(44), QByteArray(reinterpret_cast<const char*>(golden), 44));
}

TEST_F(WavWriterTest, ALinkUnderTheNameIsReplacedAndNeverWrittenThrough)
{
    // Exports, imports and stretched copies all open their file here.
    varnel::test::LinkTraps traps(m_dir.path());
    ASSERT_TRUE(traps.laid());
    // Every kind of trap gets a writer of its own and a complete file. The size shows that the
    // audio arrived under the name, and untouched() that what the links lead to was left alone.
    for (const varnel::test::LinkTraps::Trap& trap : traps.all()) {
        auto w = writer();
        ASSERT_TRUE(w->open(trap.name.toUtf8().constData(), 1000, 44100, 2, 0)) << trap.kind;
        std::vector<float> silence(200, 0.0f);
        ASSERT_TRUE(w->write(silence.data(), 200));
        ASSERT_TRUE(w->close());
        EXPECT_TRUE(varnel::test::LinkTraps::replacedByFile(trap.name)) << trap.kind;
        EXPECT_EQ(contents(trap.name).size(), 44 + 400) << trap.kind;
        EXPECT_TRUE(traps.untouched()) << trap.kind;
    }
}

TEST_F(WavWriterTest, SixteenBitValuesClipInsteadOfWrapping)
{
    const QByteArray p = path("q0.wav");
    auto w = writer();
    ASSERT_TRUE(w->open(p.constData(), 8, 48000, 1, 0));
    // Values are multiplied by 32767 and cut toward zero, so 0.5 gives 16383.5 and then 16383.
    // Clipping uses the full 16-bit range, which is why -1.0 stores -32767 but -1.5 stores -32768.
    // A NaN is stored as 0.
    const float in[] = {1.0f, -1.0f, 0.5f, -0.5f, 1.5f, -1.5f, std::numeric_limits<float>::quiet_NaN(), 0.99999f};
    const int32_t expected[] = {32767, -32767, 16383, -16383, 32767, -32768, 0, 32766};
    ASSERT_TRUE(w->write(in, 8));
    ASSERT_TRUE(w->close());
    const QByteArray b = contents(QString::fromUtf8(p));
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(s16(b, 44 + 2 * i), expected[i]) << in[i];
}

// The bound given to open() is in frames, while write() counts samples: 100 stereo frames allow
// 200. One sample more is refused as a whole, and not cut to what fits.
TEST_F(WavWriterTest, SixteenBitWritesAreBoundByFramesPerWrite)
{
    const QByteArray p = path("cap.wav");
    auto w = writer();
    ASSERT_TRUE(w->open(p.constData(), 100, 44100, 2, 0));
    std::vector<float> block(201, 0.1f);
    EXPECT_TRUE(w->write(block.data(), 200));
    const QString work = varnel::test::workFileBeside(QString::fromUtf8(p));
    // The size is taken from the work file, since nothing lies under the real name before the
    // close.
    const int before = contents(work).size();
    EXPECT_FALSE(w->write(block.data(), 201));
    EXPECT_EQ(contents(work).size(), before);
    EXPECT_TRUE(w->write(block.data(), 200)); // a refusal is not a failure
    EXPECT_TRUE(w->close());
}

TEST_F(WavWriterTest, TwentyFourBitClipsAndDithers)
{
    const QByteArray p = path("q1.wav");
    auto w = writer();
    // The bound here is 16 frames, yet the single write below passes 1001 and succeeds: the limit
    // on a write applies to 16-bit files.
    ASSERT_TRUE(w->open(p.constData(), 16, 44100, 1, 1));
    std::vector<float> in = {1.0f, -1.0f, 2.0f};
    in.resize(1001, 0.0f); // then silence; an odd count in total
    ASSERT_TRUE(w->write(in.data(), 1001));
    ASSERT_TRUE(w->close());
    const QByteArray b = contents(QString::fromUtf8(p));
    // 1001 samples of 3 bytes make 3003. The file is then 44 + 3003 = 3047 bytes long, and its
    // RIFF size 3047 - 8 = 3039.
    ASSERT_EQ(b.size(), 44 + 3003); // no pad byte
    EXPECT_EQ(u32(b, 4), 3039u);    // odd RIFF size
    EXPECT_EQ(u32(b, 40), 3003u);
    EXPECT_EQ(s24(b, 44), 8388607);
    // Dither and clipping end at the lowest 24-bit value, one step beyond -8388607, while both 1.0
    // and 2.0 stop at the highest.
    EXPECT_EQ(s24(b, 47), -8388608);
    EXPECT_EQ(s24(b, 50), 8388607);
    int nonZero = 0;
    // Starts at 3, after the full-scale samples, which leaves 998 samples of silence. Each may
    // differ from zero by one step down, and more than 100 must.
    for (int i = 3; i < 1001; ++i) {
        const int32_t v = s24(b, 44 + 3 * i);
        ASSERT_TRUE(v == 0 || v == -1) << v; // dither, not digital silence
        nonZero += v != 0;
    }
    EXPECT_GT(nonZero, 100);
}

TEST_F(WavWriterTest, RoundTripPerQuality)
{
    qel::refptr<qelFileFormats> formats(new qelFileFormats);
    const int frames = 3000, channels = 2;
    std::vector<float> in(size_t(frames * channels));
    // The sine is driven by a scrambled index, so neighbouring samples differ widely and a swapped
    // or shifted one is noticed. The peak of 1.2 forces the integer qualities to clip.
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = 1.2f * std::sin(0.001f * float(i * i % 7919)); // some beyond full scale
    for (int quality = 0; quality < 3; ++quality) {
        const QByteArray p = path(QString("rt%1.wav").arg(quality));
        qel::refptr<qelAudioFormatWriter> w = formats->createAudioWriterFor("AUDIO::wav");
        ASSERT_TRUE(w->open(p.constData(), 1000, 96000, channels, quality));
        // Three writes of 1000 frames each, exactly the bound from open(), so the joins between
        // writes are covered too.
        for (int f = 0; f < frames; f += 1000)
            ASSERT_TRUE(w->write(in.data() + f * channels, 1000 * channels));
        ASSERT_TRUE(w->close());

        qel::refptr<qelAudioFormatReader> r = formats->createAudioReaderFor(p.constData());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->lengthInFrames(), frames);
        EXPECT_EQ(r->sampleRate(), 96000);
        EXPECT_EQ(r->bitsPerSample(), 16 + 8 * quality);
        std::vector<float> out(in.size());
        ASSERT_EQ(r->read(out.data(), 0, int(out.size())), int(out.size()));
        // The three qualities lose different amounts. 16 bits may be off by one step of 1 / 32767
        // plus a margin, and 24 bits by a few of its much finer steps. Float is compared with the
        // unclamped input, so samples beyond full scale must survive unchanged.
        for (size_t i = 0; i < in.size(); ++i) {
            const float x = std::clamp(in[i], -1.0f, 1.0f);
            if (quality == 0) // truncated toward zero, clipped
                ASSERT_NEAR(out[i], x, 1.01 / 32767) << i;
            else if (quality == 1) // two steps of dither, clipped
                ASSERT_NEAR(out[i], x, 4.0 / 8388607) << i;
            else
                ASSERT_EQ(out[i], in[i]) << i;
        }
    }
}

// Arguments are checked before anything is created. 40000 channels of 4-byte floats would make a
// frame of 160000 bytes, which the 16-bit block align field of the header cannot hold.
TEST_F(WavWriterTest, BadArgumentsTouchNoFile)
{
    struct Case { int framesPerWrite, rate, channels, quality; };
    const Case cases[] = {{100, 44100, 2, 3}, {100, 44100, 2, -1}, {100, 44100, 0, 0}, {100, 0, 2, 0},
                          {0, 44100, 2, 0}, {100, 44100, 40000, 2}};
    for (const Case& c : cases) {
        const QByteArray p = path("bad.wav");
        auto w = writer();
        EXPECT_FALSE(w->open(p.constData(), c.framesPerWrite, c.rate, c.channels, c.quality));
        EXPECT_FALSE(QFile::exists(QString::fromUtf8(p))) << c.quality;
        EXPECT_FALSE(w->isOpen());
    }
    auto w = writer();
    // A path whose folders do not exist fails as well; open() does not create them.
    EXPECT_FALSE(w->open(path("no/such/folder/x.wav").constData(), 10, 44100, 2, 0));
}

TEST_F(WavWriterTest, OpenTwiceIsRefusedAndAClosedWriterOpensAgain)
{
    auto w = writer();
    ASSERT_TRUE(w->open(path("a.wav").constData(), 10, 44100, 1, 2));
    // The refusal must leave the first file open and intact, which the write and the close after
    // it confirm.
    EXPECT_FALSE(w->open(path("b.wav").constData(), 10, 44100, 1, 2));
    EXPECT_FALSE(QFile::exists(m_dir.filePath("b.wav")));
    const float s[2] = {0.5f, -0.5f};
    ASSERT_TRUE(w->write(s, 2));
    ASSERT_TRUE(w->close());
    EXPECT_FALSE(w->close());
    EXPECT_FALSE(w->write(s, 2));
    // The same object starts a second file with another rate. The sizes below show that no count
    // carried over: a.wav holds 58 + 2 x 4 bytes and b.wav 58 + 1 x 4.
    ASSERT_TRUE(w->open(path("b.wav").constData(), 10, 22050, 1, 2));
    ASSERT_TRUE(w->write(s, 1));
    ASSERT_TRUE(w->close());
    // The float header: 58 bytes up to the samples.
    EXPECT_EQ(contents(m_dir.filePath("a.wav")).size(), 66);
    EXPECT_EQ(contents(m_dir.filePath("b.wav")).size(), 62);
}

// The last reference going away has to do the work of close(): fill in the sizes and give the file
// its name.
TEST_F(WavWriterTest, DestroyingAnOpenWriterCompletesTheFile)
{
    const QByteArray p = path("dropped.wav");
    {
        auto w = writer();
        ASSERT_TRUE(w->open(p.constData(), 10, 44100, 1, 2));
        const float s[3] = {0.1f, 0.2f, 0.3f};
        ASSERT_TRUE(w->write(s, 3));
    }
    const QByteArray b = contents(QString::fromUtf8(p));
    // 58 bytes of header and 3 floats make 70, so the RIFF size is 62. The float header also
    // stores the number of frames, at offset 46, and its data size of 12 follows at 54.
    ASSERT_EQ(b.size(), 70);
    EXPECT_EQ(u32(b, 4), 62u);
    EXPECT_EQ(u32(b, 46), 3u); // frames
    EXPECT_EQ(u32(b, 54), 12u);
}

class WavWriterOnAFullDisk : public ::testing::TestWithParam<varnel::test::FullDiskWay>
{
};

// Both ways a disk fills: a small file system of the test's own and the
// file-size limit. The refusal is said in the system's words.
TEST_P(WavWriterOnAFullDisk, AFullDiskIsReportedByWriteAndClose)
{
    varnel::test::FullDisk disk(GetParam());
    if (!disk.isValid())
        GTEST_SKIP() << disk.whyNot().toStdString();
    const QByteArray p = disk.filePath("full.wav").toUtf8();
    qel::refptr<wavFileWriter> w(new wavFileWriter);
    std::vector<float> block(1000, 0.5f);
    bool refused = false;
    // Starts as true so that the final check cannot pass unless close() has really answered false.
    bool closed = true;
    QString why;
    // 8 KiB: whole blocks of a disk that keeps files in 4 KiB blocks.
    constexpr int kRoom = 8192;
    {
        // The disk stays full while this object lives. The block ends before the checks, so they
        // run with room again.
        const auto full = disk.fill(kRoom);
        ASSERT_TRUE(full);
        ASSERT_TRUE(w->open(p.constData(), 500, 44100, 2, 2));
        // A block is 4000 bytes. With the 58 of the header, two blocks reach 8058 and a third
        // would need 12058, so 8192 bytes run out long before the 20 turns are over.
        for (int i = 0; i < 20 && !refused; ++i)
            refused = !w->write(block.data(), 1000);
        // Taken before close(), so it is the reason for the refused write that is compared.
        why = w->errorString();
        closed = w->close();
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(why, disk.reason());
    EXPECT_FALSE(closed);
    // A file cut short never takes its name, nor stays beside it.
    EXPECT_EQ(QDir(disk.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).join(' '), "");
}

// Ended without keeping it (an export cancelled, failed or cut short by a
// quit), the file leaves the name as it was: the old file byte for byte, or
// nothing.
TEST_F(WavWriterTest, AnAbandonedFileLeavesTheNameAsItWas)
{
    // Both starting points matter: with an old file the bytes must stay the same, without one the
    // name must stay free.
    for (const bool existed : {true, false}) {
        const QString name = m_dir.filePath(existed ? "Mix.wav" : "New.wav");
        const QByteArray old = "the user's mix, not a WAV at all";
        if (existed)
            m_dir.writeFile("Mix.wav", old);
        auto w = writer();
        ASSERT_TRUE(w->open(QFile::encodeName(name).constData(), 100, 44100, 2, 0));
        std::vector<float> block(200, 0.25f);
        ASSERT_TRUE(w->write(block.data(), 200));
        // Ends the writer without the step that gives the file its name, and removes the work
        // file, which the last check looks for.
        w->abandon();
        EXPECT_FALSE(w->close()) << "nothing is left open";
        EXPECT_EQ(contents(name), existed ? old : QByteArray()) << name.toStdString();
        // Needed besides the comparison of contents, because an empty file left behind would read
        // the same as no file.
        EXPECT_EQ(QFileInfo::exists(name), existed) << name.toStdString();
        EXPECT_TRUE(varnel::test::workFileBeside(name).isEmpty()) << name.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, WavWriterOnAFullDisk,
                         ::testing::Values(varnel::test::FullDiskWay::FileSizeLimit,
                                           varnel::test::FullDiskWay::NoSpace),
                         [](const auto& info) { return std::string(varnel::test::FullDisk::nameOf(info.param)); });

// A writer thread grows the file while a clone on another thread reads only
// what has been published, bit for bit.
TEST_F(WavWriterTest, LiveFileReadWhileWritten)
{
    const QByteArray p = path("live.wav");
    const int channels = 2, framesPerBlock = 512, blocks = 200;
    // The value follows from the sample's index alone, so the reader thread can check any sample
    // without sharing data with the writer. Peaks of 1.5 survive only in the float quality chosen
    // below.
    auto value = [](int64_t i) { return float(std::sin(0.01 * double(i))) * 1.5f; };

    qel::refptr<qelFileFormats> formats(new qelFileFormats);
    qel::refptr<qelAudioFormatWriter> w = formats->createAudioWriterFor("AUDIO::wav");
    ASSERT_TRUE(w->open(p.constData(), framesPerBlock, 48000, channels, 2));
    // The file grows beside its name until the close.
    const QString work = varnel::test::workFileBeside(QString::fromUtf8(p));
    ASSERT_FALSE(work.isEmpty());
    // Opened when the work file has its header and no samples, so it starts at 0 frames, and every
    // frame the clone gets must have been published.
    qel::refptr<qelAudioFormatReader> recorderSide(new wavFileReader(std::filesystem::u8path(work.toStdString())));
    ASSERT_TRUE(recorderSide);
    ASSERT_EQ(recorderSide->lengthInFrames(), 0);

    std::atomic<bool> writerDone{false};
    std::thread writerThread([&] {
        std::vector<float> block(size_t(framesPerBlock * channels));
        for (int b = 0; b < blocks; ++b) {
            for (int i = 0; i < framesPerBlock * channels; ++i)
                block[size_t(i)] = value(int64_t(b) * framesPerBlock * channels + i);
            if (!w->write(block.data(), int(block.size())))
                break;
            // Published after the block is written. The other way round, the reader could ask for
            // frames that are not in the file yet.
            recorderSide->setLengthInFrames((b + 1) * framesPerBlock);
        }
        // Set on the way out after a failed write too, so the reader stops waiting and the count
        // of frames fails instead of the test hanging.
        writerDone = true;
    });

    // Changed by the reader thread alone and looked at after its join, so plain integers are
    // enough.
    int64_t mismatches = 0, overreads = 0, framesRead = 0;
    std::thread readerThread([&] {
        qel::refptr<qelAudioFormatReader> clone(recorderSide->clone());
        std::vector<float> buf(size_t(4 * framesPerBlock * channels));
        while (framesRead < int64_t(blocks) * framesPerBlock) {
            const int published = clone->lengthInFrames();
            if (published == framesRead) {
                // The length is read again after the flag is seen. The writer may publish its last
                // block between the first look at the length and the setting of the flag, and
                // leaving then would lose that block.
                if (writerDone && clone->lengthInFrames() == framesRead)
                    break;
                std::this_thread::yield();
                continue;
            }
            // Ask for more than is published: only the published part comes.
            const int asked = int(buf.size());
            // The buffer has room for 4 blocks, 4 x 512 x 2 = 4096 samples. The frame position is
            // turned into a sample position for read().
            const int got = clone->read(buf.data(), int(framesRead * channels), asked);
            const int expected = int(std::min<int64_t>(asked, (int64_t(published) - framesRead) * channels));
            // The writer may publish more while the read runs, so the result may lie above what
            // was expected before it. The length read afterwards is the upper limit: more than
            // that would be frames nobody had published.
            if (got < expected || got > (int64_t(clone->lengthInFrames()) - framesRead) * channels)
                ++overreads;
            for (int i = 0; i < got; ++i) {
                const float want = value(framesRead * channels + i);
                // Compares the bits, so even a difference that == ignores, such as the sign of a
                // zero, counts as a mismatch.
                if (std::memcmp(&buf[size_t(i)], &want, 4) != 0)
                    ++mismatches;
            }
            framesRead += got / channels;
        }
    });
    writerThread.join();
    readerThread.join();
    EXPECT_EQ(framesRead, int64_t(blocks) * framesPerBlock);
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(overreads, 0);
    // Closed after both threads have ended, so the reads above all took place on the unfinished
    // file.
    EXPECT_TRUE(w->close());
}

} // namespace
