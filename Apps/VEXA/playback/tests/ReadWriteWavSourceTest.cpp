// The source of a clip being recorded: the file it writes is readable as far
// as it has been written, on another thread while the take grows, and streams
// once the take is kept.

#include "ClipTestRig.h"

#include "AudioPlayback/StretchableAudioSource.h"
#include "AudioRecorder/ReadWriteWavSource.h"
#include "AudioRecorder/VEXAAudioRecorderListener.h"
#include "AudioPlayback/SessionAudioFiles.h"

#include "TestSupport/Gate.h"
#include "TestSupport/JoinedThread.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QDir>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rwsourcetest {

using Mode = VEXAAudioRecorderDelegate::StartMode;
using Point = ReadWriteWavSource::PausePoint;

constexpr int kRate = 44100;
constexpr int kBlock = 300;
// 24-bit samples carry the dither and the rounding of one step each.
constexpr float kTolerance = 3.0f / 8388608.0f;

/// Channel c of recorded frame f: small enough for any take here, negated on
/// the right, so a frame out of place shows.
float takeSample(int frame, int channel)
{
    const float v = float(frame + 1) / 1048576.0f;
    return channel == 0 ? v : -v;
}

class TakeListener : public VEXAAudioRecorderListener
{
public:
    void onRecordedFrames(int frames) override { lastFrames = frames; }
    void onRecordingFileCreated(const QString& path) override { events.push_back("kept " + path.toStdString()); }
    void onRecordingDiscarded() override { events.push_back("discarded"); }
    void onRecordThresholdHit(int frame) override { events.push_back("hit " + std::to_string(frame)); }
    void onRecordingFailed(const QString&) override { events.push_back("failed"); }
    double currentBeat() const override { return 0; }

    std::vector<std::string> events;
    int lastFrames = 0;
};

/// A session folder with its audio folder, and a take recorded into it.
struct Take
{
    varnel::test::TempDir dir;
    qel::refptr<SessionAudioFiles> manager;
    qel::refptr<TakeListener> listener{new TakeListener};
    qel::refptr<ReadWriteWavSource> source;
    int framesIn = 0;
    std::vector<float> left = std::vector<float>(kBlock), right = std::vector<float>(kBlock);

    /// `name` relative to the session folder.
    explicit Take(const QString& name = "Audio Files/take.wav")
    {
        QDir(dir.path()).mkpath("Audio Files");
        manager = new SessionAudioFiles(dir.path());
        source = new ReadWriteWavSource(listener.get(), manager.get(), path(name), kRate, 2);
    }
    QString path(const QString& name = "Audio Files/take.wav") const { return dir.filePath(name); }
    /// One block of the audio thread, `scale` times the staircase.
    void push(float scale = 1.0f)
    {
        for (int i = 0; i < kBlock; ++i) {
            left[size_t(i)] = scale * takeSample(framesIn + i, 0);
            right[size_t(i)] = scale * takeSample(framesIn + i, 1);
        }
        float* inputs[2] = {left.data(), right.data()};
        source->process(nullptr, 2, inputs, 0, nullptr, kBlock);
        framesIn += kBlock;
    }
};

/// Reads [from, from + count) through `source`; the frames delivered, with
/// the count of those that differ from the take.
struct ReadBack
{
    int delivered = 0;
    int wrong = 0;
};

ReadBack readBack(CAudioSource& source, int from, int count)
{
    std::vector<float> l(size_t(count), 7.0f), r(size_t(count), 7.0f);
    ReadBack back;
    back.delivered = source.read(from, count, l.data(), r.data());
    for (int i = 0; i < back.delivered; ++i)
        if (std::fabs(l[size_t(i)] - takeSample(from + i, 0)) > kTolerance
            || std::fabs(r[size_t(i)] - takeSample(from + i, 1)) > kTolerance)
            ++back.wrong;
    return back;
}

TEST(ReadWriteWavSource, TakeIsReadableAsFarAsWrittenAndStreamsOnceKept)
{
    Take take;
    ASSERT_NE(take.source->fileSource(), nullptr);
    CAudioSource& file = *take.source->fileSource();
    EXPECT_EQ(file.length(), 0) << "the header's open sizes count as no frames";
    EXPECT_EQ(take.source->sampleRate(), kRate);
    EXPECT_EQ(take.source->channels(), 2);
    EXPECT_EQ(take.source->buffer(), nullptr) << "nothing streams while the file grows";
    // One object, one count, whichever side holds it.
    qel::refptr<VEXAAudioRecorderDelegate> asRecorder(take.source.get());
    qel::refptr<AudioSource> asSource(take.source.get());
    EXPECT_EQ(take.source->refCount(), 3);

    take.source->start(Mode::StartOffset);
    take.source->setStartOffset(0);
    for (int drain = 1; drain <= 3; ++drain) {
        take.push();
        take.push();
        take.source->writePending();
        const int written = drain * 2 * kBlock;
        ASSERT_EQ(file.length(), written);
        ASSERT_EQ(take.listener->lastFrames, written);
        const ReadBack all = readBack(file, 0, written);
        EXPECT_EQ(all.delivered, written);
        EXPECT_EQ(all.wrong, 0);
        // Past the frames written the stereo read gives zeros, never more.
        std::vector<float> l(200, 7.0f), r(200, 7.0f);
        EXPECT_EQ(file.read(written - 100, 200, l.data(), r.data()), 100);
        EXPECT_EQ(l[100], 0.0f);
        EXPECT_EQ(r[199], 0.0f);
        EXPECT_EQ(take.source->playbackLength(), 0) << "a clip plays nothing until the take is kept";
    }
    take.source->stop();
    take.source->writePending();
    EXPECT_EQ(take.listener->events,
              (std::vector<std::string>{"hit 0", "kept " + take.path().toStdString()}));

    EXPECT_EQ(take.source->streamedSource(), &file);
    EXPECT_EQ(take.source->length(), 1800);
    ASSERT_TRUE(cliptest::waitUntilStreamed(*take.source));
    std::vector<float> l(500), r(500);
    EXPECT_EQ(take.source->read(1000, 500, l.data(), r.data()), 500);
    for (int i = 0; i < 500; ++i) {
        ASSERT_NEAR(l[size_t(i)], takeSample(1000 + i, 0), kTolerance) << i;
        ASSERT_NEAR(r[size_t(i)], takeSample(1000 + i, 1), kTolerance) << i;
    }
}

TEST(ReadWriteWavSource, TakesWithoutAFileToStreamStaySilent)
{
    struct Case
    {
        const char* name;
        QString file;   // relative to the session folder
        float scale;    // of the input; the threshold is 0.3
        bool hasReader;
        const char* last; // the final report
    };
    const Case cases[] = {
        {"a take without a start is discarded", "Audio Files/quiet.wav", 1.0f, true, "discarded"},
        {"a file the session cannot open records but never reads", "elsewhere.wav", 800000.0f, false, "kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Take take(c.file);
        EXPECT_EQ(take.source->fileSource() != nullptr, c.hasReader);
        take.source->start(Mode::Threshold);
        take.push(c.scale);
        take.source->writePending();
        EXPECT_EQ(take.listener->lastFrames, kBlock) << "the recorder reports its frames either way";
        take.source->stop();
        take.source->writePending();
        ASSERT_FALSE(take.listener->events.empty());
        EXPECT_EQ(take.listener->events.back().rfind(c.last, 0), 0u) << take.listener->events.back();
        EXPECT_EQ(take.source->buffer(), nullptr);
        EXPECT_EQ(take.source->length(), 0);
        std::vector<float> l(64, 7.0f), r(64, 7.0f);
        EXPECT_EQ(take.source->read(0, 64, l.data(), r.data()), 64);
        EXPECT_EQ(l, std::vector<float>(64, 0.0f));
    }
}

/// Holds the drain at the hand-over's pause points, one at a time, until the
/// reading thread lets it go. Each wait has the hand-over deadline: a drain
/// that never comes fails the test, one never let go goes on by itself.
class HandOverGate
{
public:
    void hold(Point point)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_point = point;
        ++m_holds;
        m_changed.notify_all();
        EXPECT_TRUE(varnel::test::waitAtHandOver(m_changed, lock, [this] { return m_open || m_releases == m_holds; }))
            << "the drain was never let go";
    }
    /// Whether hold number `n` (from 1) came, at `point`.
    ::testing::AssertionResult heldAt(int n, Point point)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!varnel::test::waitAtHandOver(m_changed, lock, [&] { return m_holds >= n; }))
            return ::testing::AssertionFailure() << "no hold " << n << " came (" << m_holds << " did)";
        if (m_point != point)
            return ::testing::AssertionFailure() << "hold " << n << " came at point " << int(m_point);
        return ::testing::AssertionSuccess();
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_releases;
        m_changed.notify_all();
    }
    /// Lets the held drain go, and every later hold pass.
    void releaseAll()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Point m_point = Point::FramesWritten;
    int m_holds = 0;
    int m_releases = 0;
    bool m_open = false;
};

TEST(ReadWriteWavSource, AnotherThreadNeverReadsALengthAheadOfItsFrames)
{
    constexpr int kGatedDrains = 3;
    constexpr int kFreeDrains = 40;
    constexpr int kPerDrain = 2 * kBlock;
    // Before the take: its source's hook uses them as long as it lives.
    HandOverGate gate;
    std::atomic<bool> gated{true};
    Take take;
    ASSERT_NE(take.source->fileSource(), nullptr);
    CAudioSource& file = *take.source->fileSource();
    take.source->pausePoints().set([&](Point point) {
        if (gated.load())
            gate.hold(point);
    });

    // The recording side: audio blocks and drains, one thread for both (the
    // ring's own hand-over has its tests).
    std::atomic<int> drained{0};
    const auto letGo = [&] {
        gated.store(false);
        gate.releaseAll();
    };
    varnel::test::JoinedThread recorder(letGo, [&] {
        take.source->start(Mode::StartOffset);
        take.source->setStartOffset(0);
        for (int drain = 1; drain <= kGatedDrains + kFreeDrains; ++drain) {
            if (drain == kGatedDrains + 1)
                gated.store(false);
            take.push();
            take.push();
            take.source->writePending();
            drained.store(drain);
        }
        take.source->stop();
        take.source->writePending();
    });

    // Forced: at each hand-over the reader runs with the frames in the file
    // but not yet readable, then with the length raised.
    for (int drain = 1; drain <= kGatedDrains; ++drain) {
        const int before = (drain - 1) * kPerDrain;
        ASSERT_TRUE(gate.heldAt(2 * drain - 1, Point::FramesWritten));
        EXPECT_EQ(file.length(), before);
        EXPECT_EQ(readBack(file, before, kPerDrain).delivered, 0) << "frames not yet handed over are not read";
        const ReadBack old = readBack(file, 0, before);
        EXPECT_EQ(old.delivered, before);
        EXPECT_EQ(old.wrong, 0);
        gate.release();

        ASSERT_TRUE(gate.heldAt(2 * drain, Point::LengthRaised));
        EXPECT_EQ(file.length(), before + kPerDrain);
        const ReadBack fresh = readBack(file, before, kPerDrain);
        EXPECT_EQ(fresh.delivered, kPerDrain) << "the raised length covers frames already in the file";
        EXPECT_EQ(fresh.wrong, 0);
        gate.release();
    }

    // Free-running: every length seen grows and covers right frames.
    int lastLength = 0;
    int reads = 0;
    int wrong = 0;
    int shrank = 0;
    int missing = 0;
    while (drained.load() < kGatedDrains + kFreeDrains || reads == 0) {
        const int length = file.length();
        shrank += length < lastLength;
        lastLength = length;
        const int from = std::max(0, length - kPerDrain);
        const ReadBack back = readBack(file, from, length - from);
        missing += back.delivered != length - from;
        wrong += back.wrong;
        ++reads;
    }
    recorder.join();
    EXPECT_EQ(shrank, 0);
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(file.length(), (kGatedDrains + kFreeDrains) * kPerDrain);
    EXPECT_EQ(take.listener->events.back(), "kept " + take.path().toStdString());
}

} // namespace rwsourcetest
