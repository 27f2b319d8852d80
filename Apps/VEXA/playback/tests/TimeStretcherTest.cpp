#include "AudioPlayback/AudioTimeStretcher.h"
#include "AudioPlayback/DummyTimeStretcher.h"
#include "AudioPlayback/IzotopeOfflineTimeStretcher.h"
#include "AudioPlayback/IzotopeTimeStretcher.h"
#include "AudioPlayback/CAudioSource.h"

#include "TestSupport/SmallFileSystem.h"

#include "platform/timestretch/FakeTimeStretchEngine.h"
#include "K7Engine/qvStreamInfo.h"
#include "qelFileFormats/qelFileFormats.h"
#include "qelFileFormats/qelFormatInterfaces.h"
#include "qelFileFormats/wavFileReader.h"
#include "qelFileFormats/wavFileWriter.h"

#include "TestSupport/TempDir.h"
#include "TestSupport/ToolRun.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace stretchtest {

using platform::FakeTimeStretchEngine;

/// A file in memory, read as a file reader reads it: interleaved samples,
/// none before the first or past the last frame.
class MemoryReader : public qel::refcounted, public qelAudioFormatReader
{
public:
    using Sample = std::function<float(int frame, int channel)>;
    MemoryReader(int frames, int channels, Sample sample)
        : m_frames(frames), m_channels(channels), m_sample(std::move(sample))
    {
    }
    qelAudioFormatReader* clone() override { return new MemoryReader(m_frames, m_channels, m_sample); }
    int channels() override { return m_channels; }
    int sampleRate() override { return 44100; }
    int byteRate() override { return 44100 * blockAlign(); }
    int blockAlign() override { return 4 * m_channels; }
    int bitsPerSample() override { return 32; }
    int lengthInFrames() override { return m_frames; }
    void setLengthInFrames(int frames) override { m_frames = frames; }
    int read(void* buffer, int first, int count) override
    {
        if (first < 0 || count <= 0)
            return 0;
        auto* out = static_cast<float*>(buffer);
        const int end = std::min(first + count, m_frames * m_channels);
        for (int s = first; s < end; ++s)
            out[s - first] = m_sample(s / m_channels, s % m_channels);
        return std::max(end - first, 0);
    }

private:
    int m_frames;
    int m_channels;
    Sample m_sample;
};

/// A stereo staircase: left frame f is f + 1, right is -(f + 1).
CAudioSource* stairSource(int frames)
{
    return new CAudioSource(
        new MemoryReader(frames, 2, [](int f, int channel) { return channel == 0 ? float(f + 1) : -float(f + 1); }));
}

/// Selects the fake engine for one test.
struct FakeEngineScope
{
    std::shared_ptr<FakeTimeStretchEngine::Journal> journal = std::make_shared<FakeTimeStretchEngine::Journal>();
    explicit FakeEngineScope(const FakeTimeStretchEngine::Script& script = {})
    {
        platform::setTimeStretchEngineFactory(FakeTimeStretchEngine::factory(script, journal));
    }
    ~FakeEngineScope() { platform::setTimeStretchEngineFactory({}); }
};

struct WavContents
{
    int channels = 0;
    int rate = 0;
    int bits = 0;
    std::vector<float> samples;
};

WavContents readWav(const QString& path)
{
    WavContents w;
    qel::refptr<wavFileReader> reader(new wavFileReader(std::filesystem::u8path(path.toStdString())));
    w.channels = reader->channels();
    w.rate = reader->sampleRate();
    w.bits = reader->bitsPerSample();
    w.samples.resize(size_t(reader->lengthInFrames()) * w.channels);
    reader->read(w.samples.data(), 0, int(w.samples.size()));
    return w;
}

/// A stereo sine; the right channel at `rightFrequency` when it is given.
void writeSineWav(const QString& path, double frequency, int rate, int frames, double rightFrequency = 0)
{
    if (rightFrequency <= 0)
        rightFrequency = frequency;
    qel::refptr<wavFileWriter> writer(new wavFileWriter);
    ASSERT_TRUE(writer->open(path.toUtf8().constData(), frames, rate, 2, 2));
    std::vector<float> s(size_t(frames) * 2);
    for (int i = 0; i < frames; ++i)
    {
        s[2 * i] = float(0.5 * std::sin(2 * M_PI * frequency * i / rate));
        s[2 * i + 1] = float(0.5 * std::sin(2 * M_PI * rightFrequency * i / rate));
    }
    ASSERT_TRUE(writer->write(s.data(), int(s.size())));
    ASSERT_TRUE(writer->close());
}

/// The frequency of a stereo file's channel between frames `from` and `to`,
/// measured by the rising zero crossings.
double measuredFrequency(const WavContents& w, int from, int to, int channel = 0)
{
    int first = -1, last = -1, crossings = 0;
    for (int i = from + 1; i < to; ++i) {
        if (w.samples[size_t(2 * (i - 1) + channel)] < 0 && w.samples[size_t(2 * i + channel)] >= 0) {
            if (first < 0)
                first = i;
            last = i;
            ++crossings;
        }
    }
    if (crossings < 2)
        return 0;
    return double(crossings - 1) * w.rate / double(last - first);
}

/// A sine of a whole number of frames per period, in memory.
CAudioSource* sineSource(int frames, int period)
{
    return new CAudioSource(
        new MemoryReader(frames, 2, [period](int f, int) { return float(std::sin(2 * M_PI * f / period)); }));
}

/// Rising zero crossings per frame of a planar signal, as a period in frames.
double measuredPeriod(const std::vector<float>& s, size_t from, size_t to)
{
    long first = -1, last = -1, crossings = 0;
    for (size_t i = from + 1; i < to; ++i) {
        if (s[i - 1] < 0 && s[i] >= 0) {
            if (first < 0)
                first = long(i);
            last = long(i);
            ++crossings;
        }
    }
    return crossings > 1 ? double(last - first) / double(crossings - 1) : 0;
}

// The tests live in the namespace too, so that its helpers need no
// qualification and stay out of the other test files' way.

TEST(IzotopeOfflineTimeStretcher, ShortSourceIsFedOnceThenFlushedThenClosed)
{
    FakeEngineScope fake(FakeTimeStretchEngine::Script{2, -1, -1});
    varnel::test::TempDir dir;
    const QString path = dir.filePath("short.wav");
    qel::refptr<IzotopeOfflineTimeStretcher> s(
        new IzotopeOfflineTimeStretcher(stairSource(1000), new wavFileWriter, path, 2.0));
    int calls = 1;
    while (!s->process())
        ++calls;
    EXPECT_FALSE(s->failed());
    // One step with the source, two flush steps, the step that sees the
    // engine done and closes the file.
    EXPECT_EQ(fake.journal->endMarkers, (std::vector<int>{1000, 0, 0}));
    EXPECT_EQ(fake.journal->stepInputFrames, (std::vector<int>{1024, 1024, 1024}));
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(fake.journal->options.channels, 2);
    EXPECT_EQ(fake.journal->options.blockFrames, 1024);

    const WavContents w = readWav(path);
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.bits, 32);
    EXPECT_EQ(w.rate, 44100);
    ASSERT_EQ(w.samples.size(), 2u * 2000);
    // Output frame j came from source frame j / 2: nothing lost or moved.
    for (int j : {0, 1, 2, 1001, 1999}) {
        EXPECT_EQ(w.samples[size_t(2 * j)], float(j / 2 + 1)) << j;
        EXPECT_EQ(w.samples[size_t(2 * j + 1)], -float(j / 2 + 1)) << j;
    }
    s.reset();
    EXPECT_EQ(fake.journal->instancesDestroyed, 1);
    EXPECT_EQ(fake.journal->enginesDestroyed, 1);
}

TEST(IzotopeOfflineTimeStretcher, ProgressCountsWholeStepsAndPassesOneWhileFlushing)
{
    FakeEngineScope fake(FakeTimeStretchEngine::Script{3, -1, -1});
    varnel::test::TempDir dir;
    qel::refptr<IzotopeOfflineTimeStretcher> s(
        new IzotopeOfflineTimeStretcher(stairSource(2048), new wavFileWriter, dir.filePath("p.wav"), 1.0));
    std::vector<float> progress;
    while (!s->process())
        progress.push_back(s->getProgress());
    ASSERT_GE(progress.size(), 3u);
    EXPECT_FLOAT_EQ(progress[0], 0.5f);
    EXPECT_FLOAT_EQ(progress[1], 1.0f);
    EXPECT_GT(progress[2], 1.0f);
    EXPECT_EQ(fake.journal->ratio, 1.0) << "ratio 1 still renders through the engine";
    EXPECT_EQ(readWav(dir.filePath("p.wav")).samples.size(), 2u * 2048);
}

TEST(IzotopeOfflineTimeStretcher, FailedRenderingIsReportedAndLeavesNoFile)
{
    using varnel::test::FullDiskWay;
    struct Case
    {
        const char* name;
        FakeTimeStretchEngine::Script script;
        const char* file;
        std::optional<FullDiskWay> fullDisk;
    };
    const Case cases[] = {
        {"the file cannot be created", {}, "missing/folder/out.wav", {}},
        {"the engine throws", {1, -1, 2}, "out.wav", {}},
        {"the engine refuses a step", {1, 2, -1}, "out.wav", {}},
        {"the file grows past the size allowed", {}, "out.wav", FullDiskWay::FileSizeLimit},
        {"the disk fills up", {}, "out.wav", FullDiskWay::NoSpace},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEngineScope fake(c.script);
        varnel::test::TempDir dir;
        std::unique_ptr<varnel::test::FullDisk> disk;
        if (c.fullDisk) {
            disk = std::make_unique<varnel::test::FullDisk>(*c.fullDisk);
            // The last case: the others have run.
            if (!disk->isValid())
                GTEST_SKIP() << disk->whyNot().toStdString();
        }
        const QString path = disk ? disk->filePath(c.file) : dir.filePath(c.file);
        // Room for the header and a part of the file (8 KiB: whole blocks
        // of a disk that keeps files in 4 KiB blocks).
        std::shared_ptr<void> limit;
        if (disk) {
            limit = disk->fill(8 * 1024);
            ASSERT_TRUE(limit);
        }
        qel::refptr<IzotopeOfflineTimeStretcher> s(
            new IzotopeOfflineTimeStretcher(stairSource(8000), new wavFileWriter, path, 1.0));
        int calls = 1;
        while (!s->process() && calls < 100)
            ++calls;
        limit.reset();
        EXPECT_TRUE(s->failed());
        EXPECT_LT(calls, 100) << "the rendering ends";
        EXPECT_TRUE(s->process()) << "and stays ended";
        EXPECT_FALSE(QFile::exists(path)) << "no partial file is left";
        s.reset();
        EXPECT_EQ(fake.journal->instancesDestroyed, fake.journal->instancesCreated);
    }
}

TEST(IzotopeOfflineTimeStretcher, RubberBandKeepsThePitchAndScalesTheLength)
{
    // 1 s of a 440 Hz sine on the left, 660 Hz on the right, at 44.1 kHz,
    // stretched through the real engine (whose channels run on threads of
    // their own).
    varnel::test::TempDir dir;
    const QString input = dir.filePath("sine.wav");
    writeSineWav(input, 440.0, 44100, 44100, 660.0);
    qel::refptr<qelFileFormats> formats(new qelFileFormats);
    for (double ratio : {0.5, 1.0, 1.25, 2.0}) {
        SCOPED_TRACE(ratio);
        const QString output = dir.filePath(QString("stretched-%1.wav").arg(ratio));
        std::vector<float> progress;
        ASSERT_TRUE(renderStretchedFile(*formats, input, output, ratio, [&](float p) { progress.push_back(p); }));
        const WavContents w = readWav(output);
        ASSERT_EQ(w.channels, 2);
        const int frames = int(w.samples.size() / 2);
        EXPECT_NEAR(frames, 44100 * ratio, 44100 * ratio * 0.02);
        // Away from the ends, where the engine fades in and out.
        EXPECT_NEAR(measuredFrequency(w, frames / 5, frames * 4 / 5), 440.0, 440.0 * 0.02);
        EXPECT_NEAR(measuredFrequency(w, frames / 5, frames * 4 / 5, 1), 660.0, 660.0 * 0.02);
        ASSERT_FALSE(progress.empty());
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        EXPECT_FLOAT_EQ(progress.back(), 1.0f);
    }
}

TEST(IzotopeOfflineTimeStretcher, RubberBandKeepsTheChannelsInStep)
{
    // The same sound on both channels, long enough for many hand-overs to the
    // channels' threads and of no whole number of steps: the two stretched
    // channels must come out the same, frame for frame, with nothing lost at
    // the end.
    varnel::test::TempDir dir;
    const QString input = dir.filePath("steps.wav");
    const int frames = 3 * 44100 + 123;
    {
        qel::refptr<wavFileWriter> writer(new wavFileWriter);
        ASSERT_TRUE(writer->open(input.toUtf8().constData(), frames, 44100, 2, 2));
        std::vector<float> s(size_t(frames) * 2);
        for (int i = 0; i < frames; ++i) // a new note every 0.1 s
            s[2 * i] = s[2 * i + 1] = float(0.4 * std::sin(2 * M_PI * (220.0 + 55.0 * (i / 4410 % 7)) * i / 44100));
        ASSERT_TRUE(writer->write(s.data(), int(s.size())));
        ASSERT_TRUE(writer->close());
    }
    qel::refptr<qelFileFormats> formats(new qelFileFormats);
    const QString output = dir.filePath("out.wav");
    ASSERT_TRUE(renderStretchedFile(*formats, input, output, 1.5, {}));
    const WavContents w = readWav(output);
    ASSERT_EQ(w.channels, 2);
    EXPECT_NEAR(int(w.samples.size() / 2), frames * 1.5, 2);
    size_t differing = 0;
    for (size_t i = 0; i + 1 < w.samples.size(); i += 2)
        differing += w.samples[i] != w.samples[i + 1];
    EXPECT_EQ(differing, 0u);
    const float peak = std::abs(*std::max_element(w.samples.begin(), w.samples.end(),
                                                  [](float a, float b) { return std::abs(a) < std::abs(b); }));
    EXPECT_GT(peak, 0.2f) << "the sound came through";
}

TEST(IzotopeOfflineTimeStretcher, UnreadableInputIsReportedWithoutAFile)
{
    FakeEngineScope fake;
    varnel::test::TempDir dir;
    const QString broken = dir.writeFile("broken.wav", QByteArray("RIFF....WAVEnot really"));
    // A valid file whose channels the sources do not read: not a silent
    // rendering passed off as the stretched audio.
    const QString threeChannels = dir.filePath("three.wav");
    {
        qel::refptr<wavFileWriter> writer(new wavFileWriter);
        ASSERT_TRUE(writer->open(threeChannels.toUtf8().constData(), 4096, 44100, 3, 2));
        std::vector<float> s(3 * 4096, 0.25f);
        ASSERT_TRUE(writer->write(s.data(), int(s.size())));
        ASSERT_TRUE(writer->close());
    }
    qel::refptr<qelFileFormats> formats(new qelFileFormats);
    for (const QString& input : {broken, threeChannels}) {
        SCOPED_TRACE(input.toStdString());
        EXPECT_FALSE(renderStretchedFile(*formats, input, dir.filePath("out.wav"), 1.5, {}));
        EXPECT_FALSE(QFile::exists(dir.filePath("out.wav")));
    }
}

/// `wav` grown to hold `frames` frames more as a hole, its header declaring
/// them: a sparse file, nothing of it on the disk past what was there.
void declareSparseFrames(const QString& wav, int frames)
{
    QFile file(wav);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    const QByteArray head = file.read(4096);
    const int data = head.indexOf("data");
    ASSERT_GE(data, 0);
    quint32 bytes = 0;
    std::memcpy(&bytes, head.constData() + data + 4, 4);
    bytes += quint32(frames) * 8u; // float stereo
    const quint32 riff = quint32(data) + 8u + bytes - 8u;
    ASSERT_TRUE(file.seek(4));
    ASSERT_EQ(file.write(reinterpret_cast<const char*>(&riff), 4), 4);
    ASSERT_TRUE(file.seek(data + 4));
    ASSERT_EQ(file.write(reinterpret_cast<const char*>(&bytes), 4), 4);
    ASSERT_TRUE(file.resize(data + 8 + qint64(bytes)));
}

// A file's holes and what its header claims past its end are no audio: the
// stretch reads what the file stores, so a sparse file declaring hours costs
// what its stored bytes cost. A stretch asked to stop leaves no file.
TEST(IzotopeOfflineTimeStretcher, OnlyTheStoredAudioIsStretchedAndAStopLeavesNoFile)
{
    FakeEngineScope fake;
    varnel::test::TempDir dir;
    qel::refptr<qelFileFormats> formats(new qelFileFormats);
    const QString stored = dir.filePath("stored.wav");
    writeSineWav(stored, 440.0, 44100, 44100);
    const QString sparse = dir.filePath("sparse.wav");
    ASSERT_TRUE(QFile::copy(stored, sparse));
    ASSERT_NO_FATAL_FAILURE(declareSparseFrames(sparse, 100 * 44100));
    const QString claims = dir.filePath("claims.wav");
    ASSERT_TRUE(QFile::copy(stored, claims));
    {
        // The header claims more, the file ends.
        QFile file(claims);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_NO_FATAL_FAILURE(declareSparseFrames(claims, 100 * 44100));
        ASSERT_TRUE(file.resize(QFileInfo(stored).size()));
    }
    for (const QString& input : {stored, sparse, claims}) {
        SCOPED_TRACE(input.toStdString());
        const QString output = dir.filePath("out.wav");
        QFile::remove(output);
        ASSERT_TRUE(renderStretchedFile(*formats, input, output, 2.0, {}));
        // A block of the file system past the second of audio at most.
        EXPECT_NEAR(int(readWav(output).samples.size() / 2), 2 * 44100, 2 * 4096 / 8 + 2);
    }
    int steps = 0;
    const QString stopped = dir.filePath("stopped.wav");
    EXPECT_FALSE(renderStretchedFile(*formats, stored, stopped, 2.0, {}, [&] { return ++steps > 3; }));
    EXPECT_EQ(steps, 4);
    EXPECT_FALSE(QFile::exists(stopped));
}

// What a stretched copy takes on the disk is known before it is made: the
// figure a stretch is let through for bounds what it then writes, through
// the fake engine (exactly) and the real one, and only the audio the file
// stores counts.
TEST(StretchedCopy, ItsSizeIsKnownBeforeItIsMade)
{
    varnel::test::TempDir dir;
    const QString tone = dir.filePath("tone.wav");
    bool made = false;
    varnel::test::runTool("sox", {"-n", "-r", "44100", "-c", "1", "-b", "16", tone, "synth", "0.25", "sine", "330",
                                  "vol", "0.5"},
                          &made);
    ASSERT_TRUE(made);
    const QString sparse = dir.filePath("sparse.wav");
    ASSERT_TRUE(QFile::copy(tone, sparse));
    ASSERT_NO_FATAL_FAILURE(declareSparseFrames(sparse, 100 * 44100));
    qel::refptr<qelFileFormats> formats(new qelFileFormats);
    // The slowest song and the fastest file, and the other way round.
    for (const double ratio : {350.0 / 30.0, 30.0 / 350.0}) {
        for (const bool real : {false, true}) {
            for (const QString& input : {tone, sparse}) {
                SCOPED_TRACE(QStringLiteral("ratio %1, %2 engine, %3")
                                 .arg(ratio)
                                 .arg(real ? "Rubber Band" : "fake", QFileInfo(input).fileName())
                                 .toStdString());
                std::optional<FakeEngineScope> fake;
                if (!real)
                    fake.emplace();
                // 0.25 s stored: 11025 frames times the ratio, float stereo,
                // after a float WAV's 58 bytes of header. The sparse file's
                // last block, with its header, counts as stored.
                const auto copyOf = [ratio](int frames) { return 58 + qint64(std::ceil(frames * ratio)) * 8; };
                const qint64 figure = stretchedCopyBytes(*formats, input, ratio);
                if (input == tone) {
                    EXPECT_EQ(figure, copyOf(11025));
                } else {
                    EXPECT_GE(figure, copyOf(11025));
                    EXPECT_LE(figure, copyOf(11025 + 4096 / 2));
                }
                const QString output = dir.filePath("out.wav");
                QFile::remove(output);
                ASSERT_TRUE(renderStretchedFile(*formats, input, output, ratio, {}));
                EXPECT_LE(QFileInfo(output).size(), figure);
                // The fake writes the length rule's frames exactly; the real
                // engine's start and end may come out shorter.
                if (!real)
                    EXPECT_GE(QFileInfo(output).size(), figure - 8) << "a frame less at most";
            }
        }
    }
    EXPECT_EQ(stretchedCopyBytes(*formats, dir.filePath("missing.wav"), 2.0), -1);
    EXPECT_EQ(stretchedCopyBytes(*formats, tone, std::nan("")), -1);
    EXPECT_EQ(stretchedCopyBytes(*formats, tone, -2.0), -1);
}

// A stretched copy is made only when it fits in one WAV file and leaves its
// disk a margin free.
TEST(StretchedCopy, IsMadeOnlyWithinWhatAWavFileHoldsAndTheFreeSpaceLessAMargin)
{
    // A WAV file's RIFF size counts, in 32 bits, all its bytes but the first 8.
    const qint64 wavHolds = 0xFFFFFFFFll + 8;
    const qint64 keptFree = qint64(64) << 20;
    const qint64 roomy = qint64(1) << 40;
    const qint64 tenMiB = qint64(10) << 20;
    struct Case
    {
        const char* what;
        qint64 bytes;
        qint64 free;
        /// A piece of the reason; null where the copy fits.
        const char* refused;
    };
    const Case cases[] = {
        {"a small copy on a roomy disk", 1 << 20, roomy, nullptr},
        {"the largest WAV file", wavHolds, roomy, nullptr},
        {"a byte more than a WAV file holds", wavHolds + 1, roomy, "more than a WAV file holds"},
        {"a copy that leaves the margin", tenMiB, keptFree + tenMiB, nullptr},
        {"a copy that leaves a byte less", tenMiB, keptFree + tenMiB - 1, "free on the disk"},
        {"a disk with less than the margin free", 1, keptFree - 1, "free on the disk"},
        {"a free space that cannot be told", 1, -1, "cannot be told"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString why = whyStretchedCopyDoesNotFit(c.bytes, c.free);
        if (!c.refused)
            EXPECT_TRUE(why.isEmpty()) << why.toStdString();
        else
            EXPECT_TRUE(why.contains(QLatin1String(c.refused))) << why.toStdString();
    }
}

TEST(IzotopeTimeStretcher, StreamsContinuouslyRestartsOnAJumpAndEndsInSilence)
{
    FakeEngineScope fake;
    qel::refptr<IzotopeTimeStretcher> s(new IzotopeTimeStretcher(stairSource(3000)));
    qvStreamInfo info;
    info.setSampleRate(44100);
    s->prepare(&info);
    std::vector<float> left(300), right(300);
    // Ratio 1.5: output frame j is source frame j / 1.5 (the fake's rule).
    for (int pos : {0, 300, 600}) {
        ASSERT_EQ(s->read(pos, 300, left.data(), right.data()), 300);
        for (int j : {0, 151, 299})
            EXPECT_EQ(left[size_t(j)], float(int((pos + j) / 1.5) + 1)) << pos + j;
    }
    // A jump starts a fresh instance at the new source position.
    const int before = fake.journal->instancesCreated;
    ASSERT_EQ(s->read(2000, 100, left.data(), right.data()), 100);
    EXPECT_GT(fake.journal->instancesCreated, before);
    EXPECT_EQ(left[0], 2001.0f);
    EXPECT_EQ(right[3], -float(2000 + int(3 / 1.5) + 1));
    // 1000 source frames are left from 2000: 1500 stretched, 100 read.
    std::vector<float> tailLeft(1500, 7.0f), tailRight(1500, 7.0f);
    EXPECT_EQ(s->read(2100, 1500, tailLeft.data(), tailRight.data()), 1400);
    EXPECT_EQ(tailLeft[1399], 3000.0f) << "the last source frame";
    EXPECT_EQ(tailLeft[1400], 0.0f) << "then silence";
    EXPECT_EQ(tailRight[1499], 0.0f);
}

TEST(IzotopeTimeStretcher, WholeFileRenderingIsCompleteOrLeavesNoFile)
{
    varnel::test::TempDir dir;
    {
        FakeEngineScope fake;
        qel::refptr<IzotopeTimeStretcher> s(new IzotopeTimeStretcher(stairSource(30000)));
        qel::refptr<wavFileWriter> writer(new wavFileWriter);
        ASSERT_TRUE(s->createTempFile(writer.get(), 2.0, dir.filePath("whole.wav")));
        const WavContents w = readWav(dir.filePath("whole.wav"));
        ASSERT_EQ(w.samples.size(), 2u * 60000);
        EXPECT_EQ(w.samples[2 * 59999], 30000.0f);
        EXPECT_EQ(fake.journal->stepInputFrames.front(), IzotopeTimeStretcher::kFileStepFrames);
    }
    {
        FakeEngineScope fake(FakeTimeStretchEngine::Script{1, 1, -1});
        qel::refptr<IzotopeTimeStretcher> s(new IzotopeTimeStretcher(stairSource(30000)));
        qel::refptr<wavFileWriter> writer(new wavFileWriter);
        EXPECT_FALSE(s->createTempFile(writer.get(), 2.0, dir.filePath("failed.wav")));
        EXPECT_FALSE(QFile::exists(dir.filePath("failed.wav")));
    }
}

TEST(AudioTimeStretcher, FadeTablesHoldTheirEnds)
{
    qel::refptr<AudioTimeStretcher> s(new AudioTimeStretcher(nullptr));
    struct Case
    {
        int table, index;
        float expected;
    };
    const Case cases[] = {
        {0, -1, 1.0f}, {0, 0, 1.0f}, {0, 512, 0.5f}, {0, 1024, 0.0f}, {0, 4096, 0.0f},
        {5, -1, 0.0f}, {5, 512, 0.5f}, {5, 4096, 1.0f}, {3, 3072, 0.0f}, {8, 3072, 1.0f},
        {4, 4095, float(std::cos(4095.0 / 4096 * M_PI / 2))}, {9, 4096, 1.0f},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(s->fade(c.table, c.index), c.expected, 1e-6f) << "table " << c.table << " at " << c.index;
    // Paired tables sum to about 1 through the equal-gain and equal-power mixes.
    for (int i : {0, 300, 700, 1023})
        EXPECT_NEAR(s->fade(1, i) + s->fade(6, i), 1.0f, 0.25f);
}

TEST(AudioTimeStretcher, RatioOnePassesTheSourceThroughAcrossAJump)
{
    qel::refptr<AudioTimeStretcher> s(new AudioTimeStretcher(stairSource(10000)));
    qvStreamInfo info;
    info.setBlockSize(256);
    s->prepare(&info);
    std::vector<float> l(256), r(256);
    float* out[2] = {l.data(), r.data()};
    for (int pos : {0, 256, 512, 5000, 5256}) {
        ASSERT_EQ(s->readBlock(out, pos, 256), 256);
        EXPECT_EQ(l[0], float(pos + 1));
        EXPECT_EQ(l[255], float(pos + 256));
        EXPECT_EQ(r[100], -float(pos + 101));
    }
    EXPECT_EQ(s->length(), 10000);
}

TEST(AudioTimeStretcher, StretchingKeepsThePeriodOfASteadySound)
{
    // A sine of exactly 100 frames per period, analysed as periodic with no
    // onsets: jumps by whole periods under the crossfades keep its pitch.
    constexpr int kFrames = 20 * AudioTimeStretcher::kAnalysisBlock;
    std::vector<AudioTimeStretcher::AnalysisEntry> analysis(20, {0, 0, 100, 0});
    for (double ratio : {0.8, 1.25}) {
        SCOPED_TRACE(ratio);
        qel::refptr<AudioTimeStretcher> s(new AudioTimeStretcher(sineSource(kFrames, 100)));
        s->setAnalysis(analysis.data(), int(analysis.size()));
        s->setRatio(ratio);
        qvStreamInfo info;
        info.setBlockSize(256);
        s->prepare(&info);
        const int length = s->length();
        EXPECT_EQ(length, int(kFrames / ratio));
        std::vector<float> left(size_t(length) + 256), right(left.size());
        for (int pos = 0; pos < length; pos += 256) {
            float* out[2] = {left.data() + pos, right.data() + pos};
            ASSERT_EQ(s->readBlock(out, pos, 256), 256);
        }
        EXPECT_NEAR(measuredPeriod(left, 0, size_t(length)), 100.0, 1.0);
        float peak = 0;
        for (int i = 0; i < length; ++i)
            peak = std::max(peak, std::fabs(left[size_t(i)]));
        // Equal-power fades of aligned periods rise by at most 3 dB.
        EXPECT_LT(peak, 1.415f);
        EXPECT_GT(peak, 0.9f);
    }
}

TEST(DummyTimeStretcher, PassesTheSourceThroughAndIsSilentPastItsEnd)
{
    qel::refptr<DummyTimeStretcher> s(new DummyTimeStretcher(stairSource(1000)));
    std::vector<float> l(100, 5.0f), r(100, 5.0f);
    EXPECT_EQ(s->read(950, 100, l.data(), r.data()), 50);
    EXPECT_EQ(l[0], 951.0f);
    EXPECT_EQ(r[49], -1000.0f);
    EXPECT_EQ(l[50], 0.0f);
    EXPECT_EQ(s->length(), 1000);
    qel::refptr<DummyTimeStretcher> empty(new DummyTimeStretcher(nullptr));
    EXPECT_EQ(empty->length(), DummyTimeStretcher::kLengthWithoutSource);
}

} // namespace stretchtest
