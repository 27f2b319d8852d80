// Files written by another program: sox makes a file for each container and
// sample format, and our decode must equal sox's own decode of the same file
// sample for sample.
#include "SampleFileBuilder.h"
#include "SampleTestSupport.h"

#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace sampletest;

namespace soxSampleTest {

const QString kSox = QStringLiteral(VARNEL_SOX);

bool runSox(const QStringList& args)
{
    QProcess p;
    p.start(kSox, args);
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

/// The file's samples as sox decodes them into its own 32-bit integers: the
/// finest form sox has (its float output is rounded to 2^-24 steps).
std::vector<int32_t> soxDecode(const QString& file)
{
    const QString raw = file + ".raw";
    std::vector<int32_t> out;
    if (!runSox({"-D", file, "-t", "raw", "-e", "signed-integer", "-b", "32", "-L", raw}))
        return out;
    const QByteArray b = readAll(raw);
    out.resize(size_t(b.size()) / 4);
    std::memcpy(out.data(), b.constData(), out.size() * 4);
    return out;
}

/// A different signal in each channel, so that a channel mix-up shows.
QStringList channelSignals(int channels)
{
    const QStringList kinds = {"sine 300", "square 450", "sawtooth 600", "triangle 750",
                               "pinknoise", "sine 1000", "whitenoise", "sine 2000-3000"};
    QStringList args;
    for (int c = 0; c < channels; ++c)
        args += kinds[c].split(' ');
    return args;
}

/// Our samples on sox's 32-bit scale, converted as sox converts floats
/// (times 2^31, toward zero, limited to the 32-bit range).
std::vector<int32_t> ourSamples(const Sample& s)
{
    std::vector<int32_t> out(size_t(s.sampleCount()));
    for (size_t i = 0; i < out.size(); ++i) {
        const double x = s.bits == 16 ? reinterpret_cast<const int16_t*>(s.data)[i] / 32768.0
                                      : double(reinterpret_cast<const float*>(s.data)[i]);
        out[i] = int32_t(std::clamp(x * 2147483648.0, -2147483648.0, 2147483647.0));
    }
    return out;
}

class SoxFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (kSox.isEmpty())
            GTEST_SKIP() << "sox was not found when the build was configured";
    }

    /// Our decode of path against sox's, in memory and piece by piece.
    /// Exact for integers of up to 24 bits. 32-bit integers and 64-bit floats
    /// are held as 32-bit floats, and sox reads CAF and Wave64 floats through
    /// a scale of 2^31 - 1: those agree within a float's rounding.
    void expectSameAsSox(const QString& path, const QString& reference, int channels, int fileBits)
    {
        const std::vector<int32_t> expected = soxDecode(reference);
        ASSERT_FALSE(expected.empty());
        for (ReadPath how : {ReadPath::Memory, ReadPath::Pieces}) {
            const Decoded d = decodeFile(path.toStdString(), how);
            ASSERT_TRUE(d.usable) << d.error;
            EXPECT_EQ(d.error, "");
            EXPECT_EQ(d.sample->channels, channels);
            EXPECT_EQ(d.sample->fileBits, fileBits);
            EXPECT_FLOAT_EQ(d.sample->sampleRate, 44100.0f);
            const std::vector<int32_t> ours = ourSamples(*d.sample);
            const bool exact = d.sample->fileBits <= 24;
            ASSERT_EQ(ours.size(), expected.size());
            size_t differing = 0;
            for (size_t i = 0; i < ours.size(); ++i) {
                const double allowed = exact ? 0.0 : std::fabs(double(expected[i])) * 0x1p-23 + 2.0;
                differing += std::fabs(double(ours[i]) - double(expected[i])) > allowed;
            }
            EXPECT_EQ(differing, 0u) << "of " << ours.size();
            if (channels > 1) {
                EXPECT_NE(ours[size_t(channels) * 100], ours[size_t(channels) * 100 + 1]) << "channels differ";
            }
        }
    }

    /// sox makes the file: 2001 frames at 44.1 kHz unless said otherwise (an
    /// odd count, so 8-bit mono data has an odd size and a pad byte).
    QString make(const QString& name, int channels, const QStringList& encoding, int frames = 2001)
    {
        const QString path = m_dir.filePath(name);
        QStringList args = {"-n", "-r", "44100", "-c", QString::number(channels)};
        args += encoding;
        args << path << "synth" << QString("%1s").arg(frames);
        args += channelSignals(channels);
        args << "gain" << "-3";
        EXPECT_TRUE(runSox(args)) << name.toStdString();
        return path;
    }

    varnel::test::TempDir m_dir;
};

TEST_F(SoxFiles, EveryContainerAndFormatDecodesAsSoxDecodesIt)
{
    struct Case
    {
        const char* name;
        int channels;
        QStringList encoding;
        int fileBits;
        /// sox reads and writes CAF and Wave64 through another library, which
        /// scales floats by the file's peak on reading: those files are made
        /// by converting a float WAV, whose own decode is the reference.
        bool fromWav;
    };
    const QStringList u8 = {"-b", "8", "-e", "unsigned-integer"};
    const QStringList s16 = {"-b", "16", "-e", "signed-integer"};
    const QStringList s24 = {"-b", "24", "-e", "signed-integer"};
    const QStringList s32 = {"-b", "32", "-e", "signed-integer"};
    const QStringList f32 = {"-b", "32", "-e", "floating-point"};
    const Case cases[] = {
        {"u8-mono.wav", 1, u8, 8, false},         {"s16-stereo.wav", 2, s16, 16, false},
        {"s24-6ch.wav", 6, s24, 24, false},       {"s32-stereo.wav", 2, s32, 32, false},
        {"f32-8ch.wav", 8, f32, 32, false},       {"s16-stereo.aiff", 2, s16, 16, false},
        {"s24-stereo.aiff", 2, s24, 24, false},   {"f32-mono.aifc", 1, f32, 32, false},
        {"s16-stereo.caf", 2, s16, 16, false},    {"s24-6ch.caf", 6, s24, 24, false},
        {"f32-stereo.caf", 2, f32, 32, true},     {"s16-stereo.w64", 2, s16, 16, false},
        {"s24-6ch.w64", 6, s24, 24, false},       {"f32-stereo.w64", 2, f32, 32, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.fromWav) {
            const QString path = make(c.name, c.channels, c.encoding);
            expectSameAsSox(path, path, c.channels, c.fileBits);
            continue;
        }
        const QString source = make(QString(c.name) + ".wav", c.channels, c.encoding);
        const QString path = m_dir.filePath(c.name);
        ASSERT_TRUE(runSox({source, path}));
        expectSameAsSox(path, source, c.channels, c.fileBits);
    }
}

/// Files of many conversion pieces (the reader converts a few tens of KiB of
/// file at a time), in frame sizes that do not divide a piece: each piece
/// must start where the previous one ended, in every sample format.
TEST_F(SoxFiles, LongFilesDecodeAcrossPieces)
{
    struct Case { const char* name; int channels; QStringList encoding; int fileBits; int frames; };
    const Case cases[] = {
        {"s24-6ch-long.wav", 6, {"-b", "24", "-e", "signed-integer"}, 24, 40001},
        {"s24-stereo-long.aiff", 2, {"-b", "24", "-e", "signed-integer"}, 24, 40001},
        {"s16-5ch-long.aiff", 5, {"-b", "16", "-e", "signed-integer"}, 16, 40001},
        {"s32-3ch-long.wav", 3, {"-b", "32", "-e", "signed-integer"}, 32, 40001},
        {"u8-mono-long.wav", 1, {"-b", "8", "-e", "unsigned-integer"}, 8, 150001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = make(c.name, c.channels, c.encoding, c.frames);
        expectSameAsSox(path, path, c.channels, c.fileBits);
    }
}

/// sox writes neither RF64 nor "sowt": both are made here from the bytes of
/// sox's own files.
TEST_F(SoxFiles, Rf64AndSowtMadeFromSoxFilesDecodeAsTheOriginals)
{
    const QString wav = make("s24.wav", 2, {"-b", "24", "-e", "signed-integer"});
    const QByteArray bytes = readAll(wav);
    const int fmt = bytes.indexOf("fmt ");
    const int data = bytes.indexOf("data");
    ASSERT_GT(fmt, 0);
    ASSERT_GT(data, fmt);
    const auto sizeAt = [&](int at) {
        return qFromLittleEndian<quint32>(reinterpret_cast<const uchar*>(bytes.constData()) + at + 4);
    };
    const std::string fmtChunk = bytes.mid(fmt, 8 + int(sizeAt(fmt))).toStdString();
    const std::string samples = bytes.mid(data + 8, int(sizeAt(data))).toStdString();
    const QString rf64Path = QString::fromStdString(writeBytes(m_dir.filePath("s24.rf64"), rf64(fmtChunk, samples)));
    expectSameAsSox(rf64Path, wav, 2, 24);

    // "sowt": the 16-bit samples of sox's AIFF, little-endian in an AIFC.
    const QString aiffPath = make("s16.aiff", 2, {"-b", "16", "-e", "signed-integer"});
    const QString raw = aiffPath + ".s16";
    ASSERT_TRUE(runSox({aiffPath, "-t", "raw", "-e", "signed-integer", "-b", "16", "-L", raw}));
    const std::string le16 = readAll(raw).toStdString();
    const std::string sowt = aiff(chunk("COMM", commBody(2, uint32_t(le16.size() / 4), 16, 44100, "sowt"))
                                      + chunk("SSND", ssndBody(le16)),
                                  "AIFC");
    const QString sowtPath = QString::fromStdString(writeBytes(m_dir.filePath("s16-sowt.aifc"), sowt));
    expectSameAsSox(sowtPath, aiffPath, 2, 16);
}

} // namespace soxSampleTest
