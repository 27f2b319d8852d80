// Independent clients read our files: sox and soxi (Debian package sox) must
// see the format and length we wrote and decode the samples we meant. And
// the files sox makes read as sox decodes them.
#include "qelFileFormats/wavFileReader.h"
#include "qelFileFormats/wavFileWriter.h"

#include "K7Base/K7File.h"
#include "K7Base/K7WavWriter.h"

#include "TestSupport/TempDir.h"
#include "TestSupport/ToolRun.h"

#include <gtest/gtest.h>

#include <QFile>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <vector>

namespace {

// Both paths are fixed when the tests are built; if either is empty, SetUp skips every test of the
// fixture.
const QString kSox = QStringLiteral(VARNEL_SOX);
const QString kSoxi = QStringLiteral(VARNEL_SOXI);

using varnel::test::runTool;

QString soxi(const QString& option, const QString& file) { return runTool(kSoxi, {option, file}); }

/// The file's samples as sox decodes them, as floats.
std::vector<float> soxDecode(const QString& file, const QString& rawPath)
{
    bool ok = false;
    // -D turns dithering off, so decoding adds no noise to the samples compared. The output is
    // headerless little-endian 32-bit floats, which the memcpy below takes over bit for bit.
    runTool(kSox, {"-D", file, "-t", "raw", "-e", "floating-point", "-b", "32", "-L", rawPath}, &ok);
    std::vector<float> out;
    QFile raw(rawPath);
    // A failed run gives an empty vector, which the callers' checks on the size turn into a test
    // failure.
    if (!ok || !raw.open(QIODevice::ReadOnly))
        return out;
    const QByteArray b = raw.readAll();
    out.resize(size_t(b.size()) / 4);
    std::memcpy(out.data(), b.constData(), out.size() * 4);
    return out;
}

class SoxCheck : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (kSox.isEmpty() || kSoxi.isEmpty())
            GTEST_SKIP() << "sox was not found when the build was configured";
    }
    varnel::test::TempDir m_dir;
};

TEST_F(SoxCheck, EveryQualityReadsWithItsFormatLengthAndSamples)
{
    struct Case { int quality; int channels; int frames; const char* encoding; double tolerance; };
    // The 16-bit tolerance covers two errors: toInt16 cuts off up to one step, and it scales by
    // 32767 where sox divides by 32768, which at 0.9 costs another 0.9 step. Together that is 1.9
    // steps, under the 2.1 allowed.
    const Case cases[] = {
        {0, 2, 4800, "Signed Integer PCM", 2.1 / 32767},
        {1, 2, 4800, "Signed Integer PCM", 4.0 / 8388607},
        {2, 2, 4800, "Floating Point PCM", 1e-7}, // sox passes floats through 32-bit integers
        {1, 1, 4801, "Signed Integer PCM", 4.0 / 8388607}, // odd data chunk, no pad byte
    };
    for (const Case& c : cases) {
        const QString path = m_dir.filePath(QString("q%1c%2.wav").arg(c.quality).arg(c.channels));
        std::vector<float> in(size_t(c.frames * c.channels));
        // A peak of 0.9 stays below full scale, so clipping plays no part in the comparison.
        for (size_t i = 0; i < in.size(); ++i)
            in[i] = 0.9f * float(std::sin(0.05 * double(i)));
        qel::refptr<wavFileWriter> w(new wavFileWriter);
        // The third frame argument bounds a single write: at quality 0, 4800 stereo frames make
        // room for 9600 samples, exactly what the one write below passes.
        ASSERT_TRUE(w->open(path.toUtf8().constData(), c.frames, 48000, c.channels, c.quality));
        ASSERT_TRUE(w->write(in.data(), int(in.size())));
        // The file takes its name only at close, so sox can't be run on the path before this.
        ASSERT_TRUE(w->close());

        SCOPED_TRACE(path.toStdString());
        EXPECT_EQ(soxi("-t", path), "wav");
        EXPECT_EQ(soxi("-r", path), "48000");
        EXPECT_EQ(soxi("-c", path), QString::number(c.channels));
        EXPECT_EQ(soxi("-s", path), QString::number(c.frames));
        // Qualities 0, 1 and 2 stand for 16, 24 and 32 bits.
        EXPECT_EQ(soxi("-b", path), QString::number(16 + 8 * c.quality));
        EXPECT_EQ(soxi("-e", path), c.encoding);

        const std::vector<float> decoded = soxDecode(path, path + ".raw");
        ASSERT_EQ(decoded.size(), in.size());
        // ASSERT rather than EXPECT ends the test at the first wrong sample instead of reporting
        // thousands.
        for (size_t i = 0; i < in.size(); ++i)
            ASSERT_NEAR(decoded[i], in[i], c.tolerance) << i;
    }
}

TEST_F(SoxCheck, OneShotFileWithAcidChunk)
{
    const QString path = m_dir.filePath("loop.wav");
    {
        K7WavWriter w;
        ASSERT_TRUE(w.open(path.toUtf8().constData(), 44100, 16, 2));
        ASSERT_TRUE(w.writeAcidChunk(120.0f));
        // 441 stereo frames are 882 interleaved samples. The counts below would differ if sox took
        // the extra chunk for audio.
        std::vector<int16_t> s(2 * 441, 1000);
        ASSERT_TRUE(w.writeInt16(s.data(), int(s.size())));
        ASSERT_TRUE(w.finish());
    }
    EXPECT_EQ(soxi("-s", path), "441");
    EXPECT_EQ(soxi("-c", path), "2");
    const std::vector<float> decoded = soxDecode(path, path + ".raw");
    ASSERT_EQ(decoded.size(), 882u);
    // Index 881 is the very last sample. The integer 1000 was written unscaled, so the expected
    // value uses sox's divisor 32768, not the 32767 of wavFileWriter.
    EXPECT_FLOAT_EQ(decoded[881], 1000.0f / 32768.0f);
}

// Every encoding the reader reads, as sox writes it (a plain header for
// more than 16 bits: -t wavpcm), with a comment sox keeps in a chunk of its
// own.
TEST_F(SoxCheck, FilesSoxMadeReadAsSoxDecodesThem)
{
    struct Case { const char* name; QStringList format; int channels; };
    const Case cases[] = {
        {"s16.wav", {"-b", "16", "-e", "signed-integer"}, 2},
        {"u8.wav", {"-b", "8", "-e", "unsigned-integer"}, 1},
        {"s24.wav", {"-t", "wavpcm", "-b", "24", "-e", "signed-integer"}, 2},
        {"s32.wav", {"-t", "wavpcm", "-b", "32", "-e", "signed-integer"}, 1},
        {"f32.wav", {"-t", "wavpcm", "-b", "32", "-e", "floating-point"}, 2},
        {"comment.wav", {"--comment", "take one", "-b", "16", "-e", "signed-integer"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = m_dir.filePath(c.name);
        bool ok = false;
        // With -n there is no input file; synth makes 0.05 s of a 440 Hz sine, 2205 frames at
        // 44100. The gain of -3 dB brings the peak down to about 0.71.
        runTool(kSox, QStringList{"-n", "-r", "44100", "-c", QString::number(c.channels)} + c.format +
                          QStringList{path, "synth", "0.05", "sine", "440", "gain", "-3"},
                &ok);
        ASSERT_TRUE(ok);
        const std::vector<float> decoded = soxDecode(path, path + ".raw");
        ASSERT_FALSE(decoded.empty());
        // The reader's constructor throws on a file it refuses. Catching that here reports the
        // reason and lets the remaining cases run.
        try {
            qel::refptr<wavFileReader> reader(new wavFileReader(std::filesystem::u8path(path.toStdString())));
            EXPECT_EQ(reader->channels(), c.channels);
            // The reader counts frames, the decoded vector single samples, hence the factor of
            // channels.
            EXPECT_EQ(int64_t(reader->lengthInFrames()) * c.channels, int64_t(decoded.size()));
            std::vector<float> samples(decoded.size());
            // Offset and count are in samples, not frames. The buffer must hold a float for each
            // sample even when the file stores one byte, since read converts in place.
            ASSERT_EQ(reader->read(samples.data(), 0, int(samples.size())), int(samples.size()));
            // The 8-bit case sets the tolerance: the reader divides by 127 and sox by 128, so a
            // stored 90 above the midpoint reads as 0.7087 against 0.7031, within the 0.0079
            // allowed.
            for (size_t i = 0; i < samples.size(); ++i)
                ASSERT_NEAR(samples[i], decoded[i], 1.0 / 127) << i;
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

} // namespace
