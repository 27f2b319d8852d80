// The converter item on real files: inputs made by sox, outputs read back by
// our reader and by sox. Progress is counted in frames and paced (a clock of
// the test's own); nothing it refuses or fails touches a file; the 24-bit
// quality makes a file sox reads as 24-bit with the input's length and peak.

#include "gui/QelDeclarativeFileConverter.h"

#include "qelFileFormats/wavFileReader.h"

#include "TestSupport/FileNameEncoding.h"
#include "TestSupport/SmallFileSystem.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/ToolRun.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <cstdio>
#include <unistd.h>

namespace {

using Converter = QelDeclarativeFileConverter;

// VARNEL_SOX and VARNEL_SOXI come from the build. An empty string means the tool was not found,
// which SetUp turns into a skip.
const QString kSox = QStringLiteral(VARNEL_SOX);
const QString kSoxi = QStringLiteral(VARNEL_SOXI);

using varnel::test::runTool;

/// A 16-bit file of a 440 Hz sine at half scale, made by sox.
bool soxSine(const QString& path, int channels, int frames)
{
    bool ok = false;
    // Rate and channels of the null input: synth makes exactly `frames`.
    runTool(kSox, {"-r", "44100", "-c", QString::number(channels), "-n", "-b", "16", path, "synth",
               QStringLiteral("%1s").arg(frames), "sine", "440", "vol", "0.5"},
        &ok);
    return ok;
}

// The whole file as interleaved floats. The reader takes a count of samples, not frames, so 1000
// stereo frames need room for 2000 floats. The path is handed over as UTF-8, so names in another
// encoding need the raw-byte reader of the foreign-names test.
std::vector<float> samplesOf(const QString& path)
{
    qel::refptr<wavFileReader> reader(new wavFileReader(std::filesystem::u8path(path.toStdString())));
    std::vector<float> samples(size_t(reader->lengthInFrames()) * size_t(reader->channels()));
    reader->read(samples.data(), 0, int(samples.size()));
    return samples;
}

// A file that cannot be opened gives an empty array, so comparing it with non-empty expected bytes
// also catches a file that has gone missing.
QByteArray bytesOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// The folder's entries, hidden ones included.
QStringList entriesOf(const QString& folder)
{
    // Sorted by name so that listings taken before and after a conversion compare with ==. Without
    // Hidden, a left-over work file whose name starts with a dot would go unnoticed.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// Gives each test a folder and a clock of its own. Tests call prepare() when they want float
// output and controlled time, and set up the converter by hand when the type or quality is what
// they test.
class FileConverter : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (kSox.isEmpty() || kSoxi.isEmpty())
            GTEST_SKIP() << "sox was not found when the build was configured";
    }

    /// A converter to float WAV whose clock moves `stepMs` at every look.
    void prepare(Converter& converter, int64_t stepMs)
    {
        // The type comes before the level: a converter without a writer has no quality levels, and
        // choosing the type announces a change of level too.
        converter.setOutputFileType(QStringLiteral("wav"));
        // The last of the WAV writer's three levels (0 is 16 bit, 1 is 24 bit). Float output holds
        // 16-bit input exactly, so tests can compare samples with == instead of a tolerance.
        converter.setQualityLevel(2);
        // Time moves only when the converter asks for it, which makes the pacing independent of
        // the machine's speed. A step of 0 is a clock that stands still. The lambda refers to the
        // fixture, which outlives the converters local to a test.
        converter.setClock([this, stepMs] { return m_now += stepMs; });
    }

    /// Every value progress had when progressChanged came.
    static std::vector<double> recordProgress(Converter& converter, const std::function<bool()>& convert)
    {
        // A slot that is a plain lambda runs inside the emitting call, so progress() is read at
        // the moment it was announced, and the list is complete once convert returns.
        std::vector<double> seen;
        QObject::connect(&converter, &Converter::progressChanged, [&] { seen.push_back(converter.progress()); });
        EXPECT_TRUE(convert());
        return seen;
    }

    varnel::test::TempDir m_dir;
    // The test clock in milliseconds. It is not set back between converters of one test, so only
    // differences between readings mean something.
    int64_t m_now = 0;
};

// Mono and stereo must give the same fractions. If samples were divided by frames, or the other
// way round, the two channel counts would disagree.
TEST_F(FileConverter, ProgressCountsFramesForMonoAndStereoAndEndsAtOne)
{
    struct Case
    {
        int channels;
        int64_t clockStepMs;
    };
    // A still clock: only the first block and the end are told; a clock
    // that moves more than the pace per block: every block.
    for (const Case c : {Case{1, 0}, Case{2, 0}, Case{1, 40}, Case{2, 40}}) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, clock step " << c.clockStepMs);
        const QString in = m_dir.filePath(QStringLiteral("in%1.wav").arg(c.channels));
        const QString out = m_dir.filePath(QStringLiteral("out%1-%2.wav").arg(c.channels).arg(c.clockStepMs));
        ASSERT_TRUE(soxSine(in, c.channels, 1000));
        Converter converter;
        prepare(converter, c.clockStepMs);
        converter.setInputFile(in);
        converter.setOutputFile(out);
        const std::vector<double> seen = recordProgress(converter, [&] { return converter.convert(); });
        // A file of 1000 frames is two blocks: 512 frames, then the remaining 488. The first block
        // and the end are both told whatever the clock does, so the paced and the unpaced cases
        // expect the same two values.
        EXPECT_EQ(seen, (std::vector<double>{512.0 / 1000.0, 1.0}));
        EXPECT_EQ(converter.progress(), 1.0);
        // Every frame arrived, sample for sample (float output).
        const std::vector<float> written = samplesOf(out);
        EXPECT_EQ(written.size(), size_t(1000 * c.channels));
        // Exact equality holds because a float represents each 16-bit sample without rounding.
        EXPECT_EQ(written, samplesOf(in));
    }
}

TEST_F(FileConverter, ProgressIsToldAtMostThirtyTimesASecond)
{
    // With one look at the clock per block, 100 blocks at 10 ms each make the conversion last
    // about a second of test time, however fast it really runs.
    const int blocks = 100;
    const QString in = m_dir.filePath(QStringLiteral("long.wav"));
    ASSERT_TRUE(soxSine(in, 2, blocks * Converter::kBlockFrames));
    Converter converter;
    // 10 ms per block: a file of 1 s.
    prepare(converter, 10);
    converter.setInputFile(in);
    converter.setOutputFile(m_dir.filePath(QStringLiteral("long-out.wav")));
    std::vector<int64_t> when;
    // Connected before recordProgress adds its own listener. Both hear the same notifications, so
    // index i means the same one in `when` and in `seen`. It reads m_now directly, because asking
    // the clock would move it.
    QObject::connect(&converter, &Converter::progressChanged, [&] { when.push_back(m_now); });
    const std::vector<double> seen = recordProgress(converter, [&] { return converter.convert(); });

    // The checks below use front() and back() and need two notifications for a time span, so the
    // test stops here if there are fewer.
    ASSERT_GE(seen.size(), 2u);
    // The first block is told at once, without waiting for the pace: 1 of 100 blocks, so 0.01.
    EXPECT_DOUBLE_EQ(seen.front(), 1.0 / blocks);
    EXPECT_EQ(seen.back(), 1.0);
    for (size_t i = 1; i < seen.size(); ++i)
        EXPECT_GT(seen[i], seen[i - 1]);
    // Spaced by the pace but for the last, which comes at the end.
    for (size_t i = 1; i + 1 < when.size(); ++i)
        EXPECT_GE(when[i] - when[i - 1], Converter::kProgressIntervalMs) << "notification " << i;
    const double seconds = double(when.back() - when.front()) / 1000.0;
    // The 2 allows for the first and the last notification, which do not wait for the pace. The
    // lower bound leaves room for the coarse clock: in steps of 10 ms, an interval between 30 and
    // 40 ms is only met at 40 ms, which is 25 times a second.
    EXPECT_LE(double(seen.size()), 30.0 * seconds + 2.0);
    EXPECT_GE(double(seen.size()), 25.0 * seconds) << "the page would not see the conversion move";
}

TEST_F(FileConverter, RefusedConversionsTouchNoFile)
{
    const QString in = m_dir.filePath(QStringLiteral("in.wav"));
    ASSERT_TRUE(soxSine(in, 2, 3000));
    const QByteArray original = bytesOf(in);
    m_dir.writeFile(QStringLiteral("text.wav"), "not a sound\n");
    ASSERT_TRUE(QFile::copy(in, m_dir.filePath(QStringLiteral("in.txt"))));
    ASSERT_TRUE(QFile::link(in, m_dir.filePath(QStringLiteral("link.wav"))));
    // The system's link() makes a second name for the same file, whereas QFile::link above makes a
    // symbolic link. A hard link has no target to resolve, so comparing resolved paths would not
    // show that both names are one file.
    ASSERT_EQ(::link(in.toUtf8().constData(), m_dir.filePath(QStringLiteral("hard.wav")).toUtf8().constData()), 0);

    struct Case
    {
        const char* what;
        const char* input;
        const char* output;
        const char* outputType;
        int quality;
    };
    // Each case has one thing wrong and the rest valid, so a refusal can be put down to that one
    // thing. For example, in.txt holds the same sound as in.wav and differs only in its name,
    // while text.wav has the right name and the wrong contents.
    const Case cases[] = {
        {"the input as output", "in.wav", "in.wav", "wav", 2},
        {"the input as output through a symbolic link", "in.wav", "link.wav", "wav", 2},
        {"the input as output through a hard link", "hard.wav", "in.wav", "wav", 1},
        {"an input that is no audio", "text.wav", "out.wav", "wav", 2},
        {"an input no reader takes", "in.txt", "out.wav", "wav", 2},
        {"an output no writer takes", "in.wav", "out.flac", "wav", 2},
        {"an output in a folder that does not exist", "in.wav", "missing/out.wav", "wav", 2},
        {"no writer chosen", "in.wav", "out.wav", "", 2},
        {"a quality the writer does not offer", "in.wav", "out.wav", "wav", 7},
    };
    // Taken after the links and copies are made, so that a difference later on can only come from
    // a conversion.
    const QStringList before = entriesOf(m_dir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Converter converter;
        converter.setOutputFileType(QString::fromLatin1(c.outputType));
        converter.setQualityLevel(c.quality);
        converter.setInputFile(m_dir.filePath(QString::fromLatin1(c.input)));
        converter.setOutputFile(m_dir.filePath(QString::fromLatin1(c.output)));
        // Attached after the setters because choosing an input can announce progress by itself.
        // This way the count covers convert() alone.
        QSignalSpy progress(&converter, &Converter::progressChanged);
        EXPECT_FALSE(converter.convert());
        EXPECT_EQ(progress.count(), 0);
        EXPECT_EQ(converter.progress(), 0.0);
        EXPECT_EQ(entriesOf(m_dir.path()), before);
        EXPECT_EQ(bytesOf(in), original) << "the input changed";
    }
}

// Inputs whose header sizes are not the truth: placeholders of a file still
// being written (the file output's while a song plays), a copy cut short,
// an empty data chunk. Each gives the audio that is there, or fails saying
// which file and why, with nothing written; never "converted" with nothing.
TEST_F(FileConverter, InputsWithPlaceholderOrWrongSizesGiveTheirAudioOrAFailureNamingTheFile)
{
    // The other inputs are made from this file's bytes, and its samples are what each successful
    // conversion is compared with.
    const QString good = m_dir.filePath(QStringLiteral("good.wav"));
    ASSERT_TRUE(soxSine(good, 2, 3000));
    const QByteArray original = bytesOf(good);
    // sox writes the 44-byte canonical header: RIFF size at 4, data size at 40.
    ASSERT_EQ(original.mid(36, 4), QByteArray("data"));
    // Cuts the file to `keep` bytes and overwrites both sizes, lowest byte first as RIFF stores
    // them: 12000 is 0x2EE0 and becomes E0 2E 00 00. `keep` must be at least 44, so that both size
    // fields lie inside what is left.
    const auto patched = [&](uint32_t riffSize, uint32_t dataSize, int keep) {
        QByteArray b = original.left(keep);
        for (int i = 0; i < 4; ++i) {
            b[4 + i] = char(riffSize >> (8 * i));
            b[40 + i] = char(dataSize >> (8 * i));
        }
        return b;
    };
    // 12044 bytes: the 44-byte header and 3000 frames of 4 bytes (two 16-bit channels). The RIFF
    // size does not count the first 8 bytes of the file, hence `whole - 8` in the cases below.
    const int whole = original.size();
    struct Case
    {
        const char* what;
        QByteArray bytes;
        int frames; // -1: a failure
    };
    // A frame is 4 bytes, so 4000 bytes of audio are 1000 frames, and with 4002 the odd half frame
    // is dropped. A data size of 0 is read in two ways: with samples behind it the audio is still
    // expected, but with a well-formed chunk behind it the file holds no audio. That chunk's
    // length is given as 12 because the literal contains zero bytes.
    const Case cases[] = {
        {"true sizes", original, 3000},
        {"sizes all ones (still being written)", patched(0xFFFFFFFFu, 0xFFFFFFFFu, whole), 3000},
        {"data size 0 under a RIFF size of \"____\" (never patched)", patched(0x5F5F5F5Fu, 0, whole), 3000},
        {"sizes 0 (never patched)", patched(0, 0, whole), 3000},
        {"truncated: claims 3000 frames, holds 1000", patched(whole - 8, 12000, 44 + 4000), 1000},
        {"truncated inside a frame", patched(whole - 8, 12000, 44 + 4002), 1000},
        {"header only, sizes 0", patched(36, 0, 44), -1},
        {"header only, sizes all ones", patched(0xFFFFFFFFu, 0xFFFFFFFFu, 44), -1},
        {"a data size of 0, then another chunk",
         patched(whole - 8, 0, 44) + QByteArray("LIST\x04\0\0\0INFO", 12), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_dir.writeFile(QStringLiteral("in.wav"), c.bytes);
        const QString in = m_dir.filePath(QStringLiteral("in.wav"));
        const QString out = m_dir.filePath(QStringLiteral("out.wav"));
        // The output of the case before must go before the listing is taken. Otherwise a failing
        // case could not show that it wrote nothing.
        QFile::remove(out);
        const QStringList before = entriesOf(m_dir.path());
        Converter converter;
        prepare(converter, 0);
        converter.setInputFile(in);
        converter.setOutputFile(out);
        QSignalSpy told(&converter, &Converter::errorStringChanged);
        const bool converted = converter.convert();
        if (c.frames < 0) {
            EXPECT_FALSE(converted);
            EXPECT_EQ(converter.errorString().toStdString(),
                      (in + QStringLiteral(" holds no audio: nothing was converted")).toStdString());
            // The message is announced once per failure, not once for clearing it and again for
            // setting it.
            EXPECT_EQ(told.count(), 1);
            EXPECT_EQ(entriesOf(m_dir.path()), before) << "no output, no work file";
            continue;
        }
        ASSERT_TRUE(converted) << converter.errorString().toStdString();
        EXPECT_EQ(converter.errorString(), QString());
        EXPECT_EQ(converter.progress(), 1.0);
        // Another program reads the output as the frames that were there.
        bool ok = false;
        // soxi -s counts samples per channel, which is frames: 3000 for a stereo file of 6000
        // samples.
        EXPECT_EQ(runTool(kSoxi, {"-s", out}, &ok), QString::number(c.frames));
        EXPECT_TRUE(ok);
        const std::vector<float> written = samplesOf(out);
        const std::vector<float> source = samplesOf(good);
        // The size is settled first because std::equal takes its length from `written` alone and
        // would read past the end of `source` if the output were longer.
        ASSERT_EQ(written.size(), size_t(2 * c.frames));
        EXPECT_TRUE(std::equal(written.begin(), written.end(), source.begin())) << "the input's first frames";
    }
}

// A failure after a success says so: the message is the last conversion's.
TEST_F(FileConverter, EveryFailureNamesItsFileAndASuccessClearsTheMessage)
{
    const QString in = m_dir.filePath(QStringLiteral("in.wav"));
    ASSERT_TRUE(soxSine(in, 2, 1000));
    m_dir.writeFile(QStringLiteral("text.wav"), "not a sound\n");
    struct Case
    {
        const char* input;
        const char* output;
        const char* message;
    };
    // <in> and <out> stand for the full paths of the case and are filled in below, since the
    // folder differs from run to run.
    const Case cases[] = {
        {"missing.wav", "out.wav", "<in> cannot be converted: there is no such file"},
        {"text.wav", "out.wav", "<in> cannot be converted: it is not an audio file this program reads"},
        {"in.wav", "out.flac", "<out> cannot be written: it is not a kind of file this program writes"},
        {"in.wav", "in.wav", "<in> would be converted into itself: choose another output file"},
        {"in.wav", "missing/out.wav", "<out> cannot be written: its folder does not exist"},
    };
    // One converter serves all the cases on purpose: a message left over from the failure before
    // would show up after the next success.
    Converter converter;
    prepare(converter, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const QString input = m_dir.filePath(QString::fromLatin1(c.input));
        const QString output = m_dir.filePath(QString::fromLatin1(c.output));
        // Each round begins with a conversion that works, so the failure that follows starts from
        // an empty message and the success follows the previous round's failure.
        converter.setInputFile(in);
        converter.setOutputFile(m_dir.filePath(QStringLiteral("ok.wav")));
        ASSERT_TRUE(converter.convert());
        EXPECT_EQ(converter.errorString(), QString());
        converter.setInputFile(input);
        converter.setOutputFile(output);
        EXPECT_FALSE(converter.convert());
        const QString message =
            QString::fromLatin1(c.message).replace("<in>", input).replace("<out>", output);
        EXPECT_EQ(converter.errorString().toStdString(), message.toStdString());
    }
}

/// The converter's output on a disk that fills, both ways: a small file
/// system of the test's own and the file-size limit.
class FileConverterOnAFullDisk : public FileConverter, public ::testing::WithParamInterface<varnel::test::FullDiskWay>
{
};

// Runs once for each way of filling the disk. The input stays in the fixture's own folder, and
// only the output is on the disk that fills up.
TEST_P(FileConverterOnAFullDisk, AFailedWriteLeavesNoPartialFileAndTheOldOutputAsItWas)
{
    varnel::test::FullDisk disk(GetParam());
    if (!disk.isValid())
        GTEST_SKIP() << disk.whyNot().toStdString();
    const QString in = m_dir.filePath(QStringLiteral("in.wav"));
    ASSERT_TRUE(soxSine(in, 2, 44100));
    const QString out = disk.filePath(QStringLiteral("out.wav"));
    {
        // The inner scope closes the file, which flushes its 18 bytes to the disk before the
        // listing is taken and the space runs out.
        QFile earlier(out);
        ASSERT_TRUE(earlier.open(QIODevice::WriteOnly) && earlier.write("an earlier export\n") == 18);
    }
    const QStringList before = entriesOf(disk.path());
    Converter converter;
    prepare(converter, 0);
    converter.setInputFile(in);
    converter.setOutputFile(out);
    {
        // A disk that fills up after 64 KiB of the 350 KiB output.
        const auto full = disk.fill(64 * 1024);
        // The disk counts as full while `full` lives. Its scope ends before the second conversion,
        // which needs the space back.
        ASSERT_TRUE(full);
        EXPECT_FALSE(converter.convert());
    }
    // The two ways fail with different system errors, so the expected reason comes from the disk
    // helper instead of a fixed text.
    EXPECT_TRUE(converter.errorString().contains(disk.reason())) << converter.errorString().toStdString();
    // A stereo float frame is 8 bytes, so 64 KiB has room for about 8192 of the 44100 frames.
    // Progress stays where the write failed instead of jumping to the end or back to 0.
    EXPECT_GT(converter.progress(), 0.0);
    EXPECT_LT(converter.progress(), 1.0);
    // The old contents survive only if the new audio is not written straight into the output file.
    // The listing below then shows that the work file was removed as well.
    EXPECT_EQ(bytesOf(out), QByteArray("an earlier export\n"));
    EXPECT_EQ(entriesOf(disk.path()), before);

    // The writer was closed: the next conversion opens it again.
    EXPECT_TRUE(converter.convert());
    EXPECT_EQ(samplesOf(out), samplesOf(in));
    EXPECT_EQ(entriesOf(disk.path()), before);
}

// The last argument names each instance after its way instead of a bare index. Google Test needs
// these names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Ways, FileConverterOnAFullDisk,
                         ::testing::Values(varnel::test::FullDiskWay::FileSizeLimit,
                                           varnel::test::FullDiskWay::NoSpace),
                         [](const auto& info) { return std::string(varnel::test::FullDisk::nameOf(info.param)); });

TEST_F(FileConverter, LongAndForeignNamesConvertUnderTheirOwnNames)
{
    // 251 letters and ".wav" make 255 bytes, so a work file named by adding to the output's name
    // would be too long to create. The bytes FF and FE cannot occur in UTF-8, but ISO-8859-1 maps
    // each byte to one character, so they survive the way through QString and back.
    struct Case
    {
        const char* name;
        const char* codec;
        QByteArray input;
        QByteArray output;
    } cases[] = {
        // The longest name a folder takes leaves no room to spare for the
        // work file's.
        {"output of 255 bytes", "UTF-8", "in.wav", QByteArray(251, 'o') + ".wav"},
        {"names that are no UTF-8", "ISO-8859-1", "\xff\xfe.wav", "\xfe\xff.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // In place before the first path is made, because encodeName and decodeName below have to
        // work with this case's codec.
        const varnel::test::FileNameEncoding encoding(c.codec);
        varnel::test::TempDir dir;
        const QString plain = dir.filePath(QStringLiteral("plain.wav"));
        ASSERT_TRUE(soxSine(plain, 2, 3000));
        const QByteArray folder = QFile::encodeName(dir.path()) + '/';
        // sox writes under a plain name, and the file is then renamed by its raw bytes. Making the
        // input therefore does not depend on how the odd name would pass through a command line.
        ASSERT_EQ(::rename(QFile::encodeName(plain).constData(), (folder + c.input).constData()), 0);
        Converter converter;
        prepare(converter, 0);
        converter.setInputFile(QFile::decodeName(folder + c.input));
        converter.setOutputFile(QFile::decodeName(folder + c.output));
        EXPECT_TRUE(converter.convert());
        // Opens the file by its bytes as they are. samplesOf would turn the name into UTF-8 and
        // look for a different file.
        const auto samples = [](const QByteArray& path) {
            qel::refptr<wavFileReader> reader(new wavFileReader(std::filesystem::path(path.toStdString())));
            std::vector<float> all(size_t(reader->lengthInFrames()) * size_t(reader->channels()));
            reader->read(all.data(), 0, int(all.size()));
            return all;
        };
        // The output is where the user named it, and nothing else is there.
        EXPECT_EQ(samples(folder + c.output), samples(folder + c.input));
        // The input and the output. The plain file was renamed, not copied, so a third entry would
        // be a left-over.
        EXPECT_EQ(entriesOf(dir.path()).size(), 2);
    }
}

TEST_F(FileConverter, TheTwentyFourBitQualityMakesAFileSoxReadsWithTheInputsLengthAndPeak)
{
    const QString in = m_dir.filePath(QStringLiteral("in.wav"));
    ASSERT_TRUE(soxSine(in, 2, 44100));
    const QString out = m_dir.filePath(QStringLiteral("out24.wav"));
    Converter converter;
    converter.setOutputFileType(QStringLiteral("wav"));
    converter.setQualityLevel(1);
    EXPECT_EQ(converter.qualityInfo(), QStringLiteral("Bitdepth 24 bit"));
    converter.setInputFile(in);
    converter.setOutputFile(out);
    ASSERT_TRUE(converter.convert());

    // soxi prints one property per option: bits per sample, channels, rate, and samples per
    // channel.
    EXPECT_EQ(runTool(kSoxi, {"-b", out}), QStringLiteral("24"));
    EXPECT_EQ(runTool(kSoxi, {"-c", out}), QStringLiteral("2"));
    EXPECT_EQ(runTool(kSoxi, {"-r", out}), QStringLiteral("44100"));
    EXPECT_EQ(runTool(kSoxi, {"-s", out}), QStringLiteral("44100"));
    // The peak as sox reports it, or -1 if the line is missing, which fails the comparisons below.
    // The 18 is the length of "Maximum amplitude:", so a line ending in 0.500000 gives 0.5.
    const auto peakOf = [](const QString& file) {
        // sox writes its statistics to the error channel.
        QString stats;
        runTool(kSox, {file, "-n", "stat"}, nullptr, &stats);
        const int at = stats.indexOf(QStringLiteral("Maximum amplitude:"));
        return at < 0 ? -1.0 : stats.mid(at + 18).section(QLatin1Char('\n'), 0, 0).trimmed().toDouble();
    };
    const double peak = peakOf(in);
    EXPECT_NEAR(peak, 0.5, 0.001);
    // Compared with the peak measured on the input rather than with 0.5, so the input's own small
    // deviation does not count against the conversion.
    EXPECT_NEAR(peakOf(out), peak, 0.0005);
}

TEST_F(FileConverter, TheOutputTypeChoosesTheWriterAndItsQualities)
{
    Converter converter;
    EXPECT_EQ(converter.qualityLevelsCount(), 0);
    EXPECT_EQ(converter.qualityInfo(), QString());
    // Which signals came (the item's own connections run before a later
    // listener's, so the order a page sees is not the emission order).
    std::multiset<std::string> order;
    const std::pair<void (Converter::*)(), const char*> told[] = {
        {&Converter::outputFileTypeChanged, "outputFileTypeChanged"},
        {&Converter::qualityLevelsCountChanged, "qualityLevelsCountChanged"},
        {&Converter::qualityLevelChanged, "qualityLevelChanged"},
        {&Converter::qualityInfoChanged, "qualityInfoChanged"},
    };
    // `name = name` makes a copy for the lambda, since C++17 does not allow a structured binding
    // to be captured directly.
    for (const auto& [signal, name] : told)
        QObject::connect(&converter, signal, [&order, name = name] { order.insert(name); });
    converter.setOutputFileType(QStringLiteral("wav"));
    EXPECT_EQ(order, (std::multiset<std::string>{"outputFileTypeChanged", "qualityLevelsCountChanged",
                                                 "qualityLevelChanged", "qualityInfoChanged", "qualityInfoChanged"}));
    EXPECT_EQ(converter.qualityLevelsCount(), 3);
    // Nobody set a level here, so this is the writer's level 0.
    EXPECT_EQ(converter.qualityInfo(), QStringLiteral("Bitdepth 16 bit"));

    // An empty type keeps the writer.
    order.clear();
    converter.setOutputFileType(QString());
    EXPECT_EQ(order, std::multiset<std::string>{"outputFileTypeChanged"});
    EXPECT_EQ(converter.qualityLevelsCount(), 3);
    // Writes tell also when nothing changed.
    order.clear();
    converter.setQualityLevel(0);
    EXPECT_EQ(order, (std::multiset<std::string>{"qualityLevelChanged", "qualityInfoChanged"}));
    // A type no writer takes leaves none.
    converter.setOutputFileType(QStringLiteral("mp3"));
    EXPECT_EQ(converter.qualityLevelsCount(), 0);
    EXPECT_EQ(converter.qualityInfo(), QString());
}

TEST_F(FileConverter, TheDialogsChooseTheFilesAndACancelClearsTheInput)
{
    Converter converter;
    converter.setOutputFileType(QStringLiteral("wav"));
    std::vector<Converter::FileDialogRequest> asked;
    QString answer = QStringLiteral("/music/take.wav");
    // `answer` is captured by reference, so the test changes what the next dialog returns by
    // assigning to it. The requests are kept to check what each dialog was asked for.
    converter.setFileDialog([&](const Converter::FileDialogRequest& request) {
        asked.push_back(request);
        return answer;
    });
    QSignalSpy input(&converter, &Converter::inputFileChanged);
    QSignalSpy progress(&converter, &Converter::progressChanged);
    converter.selectInputFile();
    EXPECT_EQ(converter.inputFile(), answer);
    answer = QStringLiteral("/music/take-24.wav");
    converter.selectOutputFile();
    EXPECT_EQ(converter.outputFile(), answer);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].kind, Converter::FileDialogRequest::Kind::Open);
    EXPECT_EQ(asked[0].caption, QStringLiteral("Open File"));
    EXPECT_EQ(asked[0].folder, QDir::homePath());
    EXPECT_EQ(asked[0].filter, QStringLiteral("*.wav"));
    EXPECT_EQ(asked[1].kind, Converter::FileDialogRequest::Kind::Save);
    EXPECT_EQ(asked[1].caption, QStringLiteral("Export to File"));
    EXPECT_EQ(asked[1].filter, QStringLiteral("*.wav"));

    // Cancelled: no input, progress back to 0.
    answer.clear();
    // Forgets the signals of the first choice, so that the counts below belong to the cancelled
    // dialog alone.
    input.clear();
    progress.clear();
    converter.selectInputFile();
    EXPECT_EQ(converter.inputFile(), QString());
    EXPECT_EQ(input.count(), 1);
    // Announced although no conversion has run and progress was 0 already.
    EXPECT_EQ(progress.count(), 1);
    EXPECT_EQ(converter.progress(), 0.0);
}

} // namespace
