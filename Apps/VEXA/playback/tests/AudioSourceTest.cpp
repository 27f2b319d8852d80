// Audio sources over WAV files written by the test: reads across chunk
// boundaries, the edges of a file, switching sources, the streaming
// thread's wake-ups, and misses (silence, never a disk read on the reading
// thread, never stale samples).

#include "ClipTestRig.h"

#include "AudioPlayback/AudioStreamingBuffer.h"
#include "AudioPlayback/CAudioSource.h"
#include "AudioPlayback/StretchableAudioSource.h"
#include "AudioPlayback/SessionAudioFiles.h"

#include "TestSupport/FifoRescue.h"
#include "TestSupport/Gate.h"
#include "TestSupport/JoinedThread.h"
#include "TestSupport/MessageCapture.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/WorkerFailures.h"
#include "qelFileFormats/wavFileReader.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace audiosourcetest {

using cliptest::rampSample;
using cliptest::writeFloatWav;
using Buffer = AudioStreamingBuffer;
constexpr int kChunk = AudioStreamingBuffer::ChunkFrames;

qel::refptr<qelAudioFormatReader> openWav(const QString& path)
{
    return qel::refptr<qelAudioFormatReader>(new wavFileReader(std::filesystem::path(path.toStdString())));
}

qel::refptr<qelAudioFormatReader> rampFile(const varnel::test::TempDir& dir, int frames, int channels = 2)
{
    return openWav(writeFloatWav(dir, QString("ramp%1x%2.wav").arg(frames).arg(channels), channels,
                                 cliptest::kRate, frames, rampSample));
}

/// Arrays pre-filled with a value no read writes, so untouched frames show.
struct Frames
{
    explicit Frames(int n) : left(size_t(n), 7.0f), right(size_t(n), 7.0f) {}
    std::vector<float> left, right;
    float* channels[2] = {left.data(), right.data()};
};

/// Polls `done` every millisecond until it holds (true), or false once the
/// hand-over deadline (TestSupport/Gate.h) has passed.
template <class Done>
bool eventually(Done&& done)
{
    const auto until = std::chrono::steady_clock::now() + varnel::test::kHandOverLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

/// Whether the chunk holding segment `segment` is loaded.
bool segmentLoaded(const Buffer& buffer, int segment)
{
    for (int i = 0; i < Buffer::PoolSize; ++i)
        if (buffer.chunk(i).start.load() == segment * kChunk && buffer.chunk(i).loaded.load())
            return true;
    return false;
}

/// No wake pending and no chunk asked for or loading.
bool streamingIdle(const Buffer& buffer, Buffer::StreamingThread& thread)
{
    for (int i = 0; i < Buffer::PoolSize; ++i) {
        const int state = buffer.chunk(i).state.load();
        if (state == Buffer::Requested || state == Buffer::Loading)
            return false;
    }
    return thread.pendingWakes() == 0;
}

/// Waits until the streaming thread has loaded what the source asked for
/// when it was built, as a session does before it plays: a read that finds
/// its chunk still loading gets silence.
void settle(StretchableAudioSource& source, SessionAudioFiles& manager)
{
    ASSERT_TRUE(eventually([&] { return streamingIdle(*source.buffer(), *manager.streamingThread()); }));
}

TEST(StretchableAudioSource, ReadsAcrossAChunkBoundary)
{
    varnel::test::TempDir dir;
    qel::refptr<SessionAudioFiles> manager(new SessionAudioFiles);
    qel::refptr<StretchableAudioSource> source(new StretchableAudioSource(rampFile(dir, 30000).get(), manager.get()));
    ASSERT_EQ(source->length(), 30000);
    settle(*source, *manager);
    EXPECT_EQ(source->sampleRate(), cliptest::kRate);
    Frames out(1024);
    EXPECT_EQ(source->read(11000, 1024, out.left.data(), out.right.data()), 1024);
    for (int i = 0; i < 1024; ++i) {
        ASSERT_EQ(out.left[size_t(i)], rampSample(11000 + i, 0)) << i;
        ASSERT_EQ(out.right[size_t(i)], rampSample(11000 + i, 1)) << i;
    }
}

TEST(StretchableAudioSource, EdgesOfTheFile)
{
    varnel::test::TempDir dir;
    qel::refptr<SessionAudioFiles> manager(new SessionAudioFiles);
    qel::refptr<StretchableAudioSource> source(new StretchableAudioSource(rampFile(dir, 30000).get(), manager.get()));
    settle(*source, *manager);

    Frames before(1024);
    EXPECT_EQ(source->read(-100, 1024, before.left.data(), before.right.data()), 924);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(before.left[size_t(i)], 0.0f) << i;
    for (int i = 100; i < 1024; ++i)
        ASSERT_EQ(before.left[size_t(i)], rampSample(i - 100, 0)) << i;

    for (int pos : {30000, 40000}) {
        Frames after(64);
        EXPECT_EQ(source->read(pos, 64, after.left.data(), after.right.data()), 64);
        EXPECT_EQ(after.left, std::vector<float>(64, 0.0f));
        EXPECT_EQ(after.right, std::vector<float>(64, 0.0f));
    }
}

TEST(StretchableAudioSource, AMonoFilePlaysTheSameSamplesOnBothChannels)
{
    varnel::test::TempDir dir;
    qel::refptr<SessionAudioFiles> manager(new SessionAudioFiles);
    qel::refptr<StretchableAudioSource> source(
        new StretchableAudioSource(rampFile(dir, 5000, 1).get(), manager.get()));
    settle(*source, *manager);
    Frames out(256);
    source->read(4000, 256, out.left.data(), out.right.data());
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(out.right[size_t(i)], rampSample(4000 + i, 0)) << i;
    EXPECT_EQ(out.left, out.right);
}

TEST(StretchableAudioSource, SwitchingToNothingReadsSilenceAndTheSameSourceChangesNothing)
{
    varnel::test::TempDir dir;
    qel::refptr<SessionAudioFiles> manager(new SessionAudioFiles);
    qel::refptr<StretchableAudioSource> source(new StretchableAudioSource(rampFile(dir, 30000).get(), manager.get()));
    AudioStreamingBuffer* first = source->buffer();
    ASSERT_NE(first, nullptr);
    source->setSource(source->fileSource());
    EXPECT_EQ(source->buffer(), first) << "no new buffer for the source already streamed";

    source->setSource(nullptr);
    EXPECT_EQ(source->length(), 0);
    EXPECT_EQ(source->buffer(), nullptr);
    Frames out(128);
    EXPECT_EQ(source->read(0, 128, out.left.data(), out.right.data()), 128);
    EXPECT_EQ(out.left, std::vector<float>(128, 0.0f));
    EXPECT_EQ(source->playbackLength(), 0);
}

TEST(CAudioSource, ReadsMonoAndStereoAndNothingElse)
{
    varnel::test::TempDir dir;
    struct Case
    {
        int channels;
        int delivered;
    };
    for (const Case c : {Case{1, 300}, Case{2, 300}, Case{3, 0}}) {
        const QString path = writeFloatWav(dir, QString("c%1.wav").arg(c.channels), c.channels, cliptest::kRate, 1000,
                                           [](int frame, int channel) { return float(frame * 4 + channel + 1); });
        qel::refptr<CAudioSource> source(new CAudioSource(openWav(path).get()));
        Frames out(300);
        EXPECT_EQ(source->read(100, 300, out.left.data(), out.right.data()), c.delivered) << c.channels;
        const float right = c.channels == 2 ? 2.0f : 1.0f;
        for (int i = 0; i < 300 && c.delivered > 0; ++i) {
            ASSERT_EQ(out.left[size_t(i)], float((100 + i) * 4 + 1)) << c.channels;
            ASSERT_EQ(out.right[size_t(i)], float((100 + i) * 4) + right) << c.channels;
        }
        if (c.delivered == 0) {
            EXPECT_EQ(out.left, std::vector<float>(300, 7.0f)) << "nothing written";
        }
    }
    // Past the end a stereo read fills the rest with zeros.
    qel::refptr<CAudioSource> stereo(new CAudioSource(rampFile(dir, 1000).get()));
    Frames tail(300);
    EXPECT_EQ(stereo->read(900, 300, tail.left.data(), tail.right.data()), 100);
    EXPECT_EQ(tail.left[99], rampSample(999, 0));
    EXPECT_EQ(tail.left[100], 0.0f);
    EXPECT_EQ(tail.right[299], 0.0f);
}

TEST(SessionAudioFiles, OpensTheSessionsAudioFiles)
{
    varnel::test::TempDir dir;
    writeFloatWav(dir, "Audio Files/take.wav", 2, cliptest::kRate, 500, rampSample);
    qel::refptr<SessionAudioFiles> manager(new SessionAudioFiles(dir.path()));
    const qel::refptr<qelAudioFormatReader> reader = manager->createReaderForAudioFile("take.wav");
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->lengthInFrames(), 500);
    EXPECT_FALSE(manager->createReaderForAudioFile("missing.wav"));
    EXPECT_TRUE(manager->streamingThread()->isRunning());
}

// A session's audio file that is there but not read (no regular file, no
// wave file the reader reads) is refused with one warning that names it,
// where it is and why, the reader's own; a missing one is not warned of.
TEST(SessionAudioFiles, AFileThatIsThereButNotReadIsWarnedOfOnceWithWhy)
{
    varnel::test::TempDir dir;
    const QString fifo = dir.filePath("Audio Files/fifo.wav");
    ASSERT_FALSE(dir.writeFile("Audio Files/text.wav", "no wave").isEmpty());
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    qel::refptr<SessionAudioFiles> manager(new SessionAudioFiles(dir.path()));
    const std::pair<const char*, const char*> rows[] = {
        {"fifo.wav", "it is a FIFO"},
        {"text.wav", "Unsupported wave file format!"},
    };
    for (const auto& [name, why] : rows) {
        SCOPED_TRACE(name);
        varnel::test::FifoRescue rescue(fifo);
        varnel::test::MessageCapture log;
        EXPECT_FALSE(manager->createReaderForAudioFile(name));
        EXPECT_FALSE(manager->createReaderForAudioFile(name));
        EXPECT_FALSE(rescue.stop()) << "the open waited on the FIFO";
        EXPECT_EQ(log.warnings(), QStringList{QStringLiteral("Session: the audio file \"%1\" is not read (%2): %3")
                                                  .arg(name, dir.filePath(QStringLiteral("Audio Files/") + name), why)});
    }
    varnel::test::MessageCapture log;
    EXPECT_FALSE(manager->createReaderForAudioFile("missing.wav"));
    EXPECT_TRUE(log.warnings().isEmpty());
}

TEST(SessionAudioFiles, ANameThatIsNotBareOpensNothingOutsideTheAudioFolder)
{
    // A name comes from the session file: one that climbs out of "Audio
    // Files" opens nothing, even where a readable file lies.
    varnel::test::TempDir dir;
    writeFloatWav(dir, "outside.wav", 1, cliptest::kRate, 100, rampSample);
    writeFloatWav(dir, "Audio Files/inside.wav", 1, cliptest::kRate, 100, rampSample);
    qel::refptr<SessionAudioFiles> manager(new SessionAudioFiles(dir.path()));
    ASSERT_TRUE(manager->createReaderForAudioFile("inside.wav"));
    for (const char* name : {"../outside.wav", "./../outside.wav", "..", ""})
        EXPECT_FALSE(manager->createReaderForAudioFile(QString::fromLatin1(name))) << name;
}

TEST(AudioStreamingBuffer, ChunkMapSizes)
{
    qel::refptr<CAudioSource> none(new CAudioSource(nullptr));
    qel::refptr<Buffer::StreamingThread> thread(new Buffer::StreamingThread);
    qel::refptr<Buffer> buffer(new Buffer(none.get(), thread.get()));
    buffer->setLength(22050);
    EXPECT_EQ(buffer->mapSize(), 3);
    buffer->setLength(0);
    EXPECT_EQ(buffer->mapSize(), 1);
}

TEST(AudioStreamingBuffer, WithEveryChunkInUseAReadGivesSilenceNotWhatTheArraysHeld)
{
    varnel::test::TempDir dir;
    qel::refptr<CAudioSource> file(new CAudioSource(rampFile(dir, 20 * kChunk).get()));
    qel::refptr<Buffer::StreamingThread> thread(new Buffer::StreamingThread);
    qel::refptr<Buffer> buffer(new Buffer(file.get(), thread.get()));
    buffer->setLength(file->length());
    std::vector<Buffer::ChunkRef> held;
    for (int segment = 0; segment < Buffer::PoolSize; ++segment)
        held.push_back(buffer->chunkAt(segment * kChunk));
    EXPECT_FALSE(buffer->chunkAt(15 * kChunk)) << "no free chunk";
    Frames out(1024);
    buffer->read(out.channels, 15 * kChunk, 1024);
    EXPECT_EQ(out.left, std::vector<float>(1024, 0.0f));
    EXPECT_EQ(out.right, std::vector<float>(1024, 0.0f));
}

TEST(StreamingThread, RegisteringTwiceWakesOnceAndStopEndsAWaitAtOnce)
{
    qel::refptr<CAudioSource> none(new CAudioSource(nullptr));
    // Its waits last an hour: only a wake ends one while the test runs.
    qel::refptr<Buffer::StreamingThread> thread(new Buffer::StreamingThread(3600 * 1000));
    qel::refptr<Buffer> buffer(new Buffer(none.get(), thread.get()));
    thread->registerBuffer(buffer.get());
    thread->registerBuffer(buffer.get());
    EXPECT_EQ(thread->pendingWakes(), 1);
    thread->unregisterBuffer(buffer.get());
    thread->unregisterBuffer(buffer.get());
    EXPECT_EQ(thread->pendingWakes(), 2);

    thread->start();
    ASSERT_TRUE(eventually([&] { return thread->pendingWakes() == 0; })) << "the wakes were answered";
    // Should the stop wait for the hour, the test fails at the hand-over
    // deadline and wakes the thread itself.
    EXPECT_TRUE(varnel::test::returnsWhileHeld([&] { thread->stop(); }, [&] { thread->wake(); }))
        << "the stop waited for the thread's wait to run out";
    EXPECT_FALSE(thread->isRunning());
}

/// A reader whose reads on any thread but the one that made it (the reading
/// thread of the tests) stop at a gate while it is closed: the slowed disk
/// thread. Reads on the reading thread itself are counted.
class GatedReader : public qel::refcounted, public qelAudioFormatReader
{
public:
    explicit GatedReader(qelAudioFormatReader* inner) : m_inner(inner) {}
    qelAudioFormatReader* clone() override { return nullptr; }
    int channels() override { return m_inner->channels(); }
    int sampleRate() override { return m_inner->sampleRate(); }
    int byteRate() override { return m_inner->byteRate(); }
    int blockAlign() override { return m_inner->blockAlign(); }
    int bitsPerSample() override { return m_inner->bitsPerSample(); }
    int lengthInFrames() override { return m_inner->lengthInFrames(); }
    void setLengthInFrames(int frames) override { m_inner->setLengthInFrames(frames); }
    int read(void* buffer, int first, int count) override
    {
        if (std::this_thread::get_id() == readingThread) {
            readsOnReadingThread.fetch_add(1);
        } else if (closed.load()) {
            waiting.store(true);
            EXPECT_TRUE(varnel::test::spinUntil([this] { return !closed.load(); })) << "the file never opened";
            waiting.store(false);
        }
        return m_inner->read(buffer, first, count);
    }

    const std::thread::id readingThread = std::this_thread::get_id();
    std::atomic<int> readsOnReadingThread{0};
    std::atomic<bool> closed{false};
    std::atomic<bool> waiting{false};

private:
    qel::refptr<qelAudioFormatReader> m_inner;
};

/// A source of twenty chunks of ramp read through a GatedReader, settled:
/// its streaming thread idle, its first chunks loaded.
struct GatedSource
{
    GatedSource()
    {
        settle(*source, *manager);
    }
    varnel::test::TempDir dir;
    qel::refptr<GatedReader> reader{new GatedReader(rampFile(dir, 20 * kChunk).get())};
    qel::refptr<SessionAudioFiles> manager{new SessionAudioFiles};
    qel::refptr<StretchableAudioSource> source{new StretchableAudioSource(reader.get(), manager.get())};
    Buffer& buffer = *source->buffer();
};

// A read that finds its chunk not loaded never reads the file itself (a
// disk read there could last any time): it writes silence, counts the miss
// and wakes the streaming thread, which loads the chunk for a later read.
TEST(AudioStreamingBuffer, AMissReadsSilenceAndLeavesTheDiskToTheStreamingThread)
{
    GatedSource gated;
    GatedReader* reader = gated.reader.get();
    StretchableAudioSource* source = gated.source.get();
    Buffer& buffer = gated.buffer;

    // The disk thread is idle, and will stop inside its next read.
    reader->closed.store(true);
    const long starvedBefore = buffer.starvedChunks();
    for (int segment : {12, 16}) {
        Frames missed(1024);
        EXPECT_EQ(source->read(segment * kChunk + 100, 1024, missed.left.data(), missed.right.data()), 1024);
        EXPECT_EQ(missed.left, std::vector<float>(1024, 0.0f)) << "segment " << segment;
        EXPECT_EQ(missed.right, std::vector<float>(1024, 0.0f)) << "segment " << segment;
    }
    EXPECT_EQ(reader->readsOnReadingThread.load(), 0) << "the reading thread read the file";
    EXPECT_EQ(buffer.starvedChunks() - starvedBefore, 2);
    ASSERT_TRUE(eventually([&] { return reader->waiting.load(); })) << "the miss woke the streaming thread";

    reader->closed.store(false);
    ASSERT_TRUE(eventually([&] { return segmentLoaded(buffer, 16); }));
    Frames late(1024);
    source->read(16 * kChunk + 100, 1024, late.left.data(), late.right.data());
    for (int i = 0; i < 1024; ++i)
        ASSERT_EQ(late.left[size_t(i)], rampSample(16 * kChunk + 100 + i, 0)) << i;
    EXPECT_EQ(reader->readsOnReadingThread.load(), 0);
}

// A thread that renders faster than real time (a bounce) waits for what it
// misses: held inside the streaming thread's read of the file, the read
// that waits ends once that load is done, with the file's frames; a load
// that never comes ends the wait at its limit, with silence. The reading
// thread still never reads the file itself.
TEST(AudioStreamingBuffer, AWaitingReadGetsTheFramesTheDiskWasStillLoading)
{
    GatedSource gated;
    GatedReader* reader = gated.reader.get();
    StretchableAudioSource* source = gated.source.get();
    Buffer& buffer = gated.buffer;

    reader->closed.store(true);
    std::thread opener([&] {
        // The read below has woken the streaming thread, which now waits
        // inside the file.
        EXPECT_TRUE(varnel::test::spinUntil([&] { return reader->waiting.load(); }))
            << "the streaming thread never read the file";
        reader->closed.store(false);
    });
    Frames waited(1024);
    {
        const Buffer::WaitingReads waiting(std::chrono::milliseconds(10000));
        source->read(12 * kChunk + 100, 1024, waited.left.data(), waited.right.data());
    }
    opener.join();
    for (int i = 0; i < 1024; ++i)
        ASSERT_EQ(waited.left[size_t(i)], rampSample(12 * kChunk + 100 + i, 0)) << i;
    EXPECT_EQ(reader->readsOnReadingThread.load(), 0) << "the reading thread read the file";

    // A load that does not come in time: silence, once the limit has passed.
    ASSERT_TRUE(eventually([&] { return !reader->waiting.load(); }));
    reader->closed.store(true);
    Frames starved(1024);
    QElapsedTimer clock;
    clock.start();
    {
        const Buffer::WaitingReads waiting(std::chrono::milliseconds(50));
        source->read(16 * kChunk + 100, 1024, starved.left.data(), starved.right.data());
    }
    EXPECT_GE(clock.elapsed(), 50);
    EXPECT_EQ(starved.left, std::vector<float>(1024, 0.0f));
    reader->closed.store(false);
    ASSERT_TRUE(eventually([&] { return segmentLoaded(buffer, 16); }));
}

TEST(StretchableAudioSource, SwitchingSourcesWhileAReadIsUnderWayKeepsItsBufferAlive)
{
    varnel::test::TempDir dir;
    qel::refptr<SessionAudioFiles> manager(new SessionAudioFiles);
    qel::refptr<StretchableAudioSource> source(new StretchableAudioSource(rampFile(dir, 20 * kChunk).get(), manager.get()));
    qel::refptr<CAudioSource> other(new CAudioSource(rampFile(dir, 3 * kChunk).get()));
    settle(*source, *manager);

    // The audio thread has taken its buffer and is about to read through it.
    std::atomic<bool> held{false};
    std::atomic<bool> resume{false};
    source->pausePoints().set([&](StretchableAudioSource::PausePoint) {
        held.store(true);
        EXPECT_TRUE(varnel::test::spinUntil([&] { return resume.load(); })) << "the audio thread was never let go";
    });
    Frames out(1024);
    varnel::test::JoinedThread audio([&] { resume.store(true); },
                                     [&] { source->read(100, 1024, out.left.data(), out.right.data()); });
    ASSERT_TRUE(eventually([&] { return held.load(); }));

    // Meanwhile the controller switches twice and back: the read's buffer
    // must outlive every switch until the audio thread has moved on.
    source->setSource(other.get());
    source->setSource(nullptr);
    source->setSource(source->fileSource());
    resume.store(true);
    audio.join();
    source->pausePoints().set({});
    for (int i = 0; i < 1024; ++i)
        ASSERT_EQ(out.left[size_t(i)], rampSample(100 + i, 0)) << i;

    // The next read takes the newest pair: the file again, through a new buffer.
    ASSERT_TRUE(cliptest::waitUntilStreamed(*source));
    Frames next(256);
    source->read(100, 256, next.left.data(), next.right.data());
    EXPECT_EQ(next.left[0], rampSample(100, 0));
}

TEST(StretchableAudioSource, SwitchingWhileTheAudioThreadReadsIsSafe)
{
    varnel::test::TempDir dir;
    qel::refptr<SessionAudioFiles> manager(new SessionAudioFiles);
    qel::refptr<qelAudioFormatReader> ramp = rampFile(dir, 3 * kChunk);
    qel::refptr<StretchableAudioSource> source(new StretchableAudioSource(ramp.get(), manager.get()));
    qel::refptr<CAudioSource> constant(new CAudioSource(
        openWav(writeFloatWav(dir, "constant.wav", 2, cliptest::kRate, 3 * kChunk,
                              [](int, int) { return 0.25f; }))
            .get()));

    varnel::test::WorkerFailures failures;
    std::atomic<bool> done{false};
    std::thread audio([&] {
        std::vector<float> left(512), right(512);
        int pos = 0;
        while (!done.load(std::memory_order_acquire)) {
            source->read(pos, 512, left.data(), right.data());
            // One read comes from one file (or from none).
            const bool silent = left[0] == 0.0f;
            const bool isConstant = left[0] == 0.25f;
            const bool isRamp = left[0] == rampSample(pos, 0);
            if (!silent && !isConstant && !isRamp)
                failures.add(__FILE__, __LINE__, "a read mixed files or read stale samples");
            pos = (pos + 512) % (2 * kChunk);
        }
    });
    for (int i = 0; i < 200; ++i) {
        source->setSource(i % 3 == 0 ? constant.get() : i % 3 == 1 ? nullptr : source->fileSource());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    done.store(true, std::memory_order_release);
    audio.join();
    failures.report();
}

} // namespace audiosourcetest
