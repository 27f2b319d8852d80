/*
 * Feeds the recorder input blocks whose sample values encode their frame number, then checks the
 * WAV bytes on disk, the samples read back and the order of the reports. Blocks go in through
 * process, which queues them in a ring; writePending moves them to the file and delivers the
 * reports, and stop writes what is still queued. The verdict on a take, kept or discarded, arrives
 * at a drain, so tests that look for it call writePending after stop. The later tests run process,
 * the drain and stop on separate threads to check that neither a full ring nor a block in flight
 * shifts the timing.
 */
#include "AudioRecorder/VEXAAudioRecorderDelegate.h"
#include "AudioRecorder/VEXAAudioRecorderListener.h"
#include "handover/LockFreeRingBuffer.h"

#include "qelFileFormats/wavFileReader.h"

#include "TestSupport/Gate.h"

#include "TestSupport/AllocationCounter.h"
#include "TestSupport/JoinedThread.h"
#include "TestSupport/LinkTraps.h"
#include "TestSupport/SmallFileSystem.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace recordertest {

using Mode = VEXAAudioRecorderDelegate::StartMode;

/// Writes down every report, in order.
class Listener : public VEXAAudioRecorderListener
{
public:
    void onRecordedFrames(int frames) override
    {
        // The count is the running total of the take, not the size of the last drain: after three
        // drains of 600 frames it reads 1800.
        lastFrames = frames;
        log.push_back("frames");
    }
    void onRecordingFileCreated(const QString& path) override { log.push_back("kept " + path.toStdString()); }
    void onRecordingDiscarded() override { log.push_back("discarded"); }
    void onRecordThresholdHit(int frame) override { log.push_back("hit " + std::to_string(frame)); }
    void onRecordingFailed(const QString&) override { log.push_back("failed"); }
    double currentBeat() const override { return beat; }

    /// The reports other than "frames".
    std::vector<std::string> events() const
    {
        // How often "frames" is reported depends on how often the queue is drained, so the order
        // checks leave it out and compare only the reports that decide a take.
        std::vector<std::string> out;
        for (const auto& e : log)
            if (e != "frames")
                out.push_back(e);
        return out;
    }

    std::vector<std::string> log;
    int lastFrames = 0;
    double beat = 0;
};

/// Input blocks whose samples tell where they belong: channel c of frame f
/// (counted from the first frame handed in) holds (f + 1) / scale, negated on
/// odd channels, so a lost, doubled or moved block shows as wrong values.
class Input
{
public:
    // The scale has to exceed the highest frame number used, or samples leave the range -1 to 1.
    // It also sets the step between frames: 1/100000 is about 28 times kTolerance, so a shift by a
    // single frame is noticed. A scale of 1e6 makes blocks quiet enough never to reach the start
    // threshold.
    Input(int channels, int frames, float scale = 100000.0f)
        : m_data(size_t(channels) * frames), m_pointers(channels), m_frames(frames), m_scale(scale)
    {
        for (int c = 0; c < channels; ++c)
            m_pointers[c] = m_data.data() + size_t(c) * frames;
    }
    /// Fills the next block as a staircase, continuing from the last one.
    float** next()
    {
        // The same storage is refilled each time, so pointers from an earlier call now show the
        // new block. Expected values come from value(), which recomputes them for whichever frame
        // is asked for.
        for (size_t c = 0; c < m_pointers.size(); ++c)
            for (int i = 0; i < m_frames; ++i)
                m_pointers[c][i] = value(int(c), m_first + i);
        // Frames count as handed in even when the recorder drops them. value(c, f) therefore
        // matches frame f of the file only if lost blocks keep their place there.
        m_first += m_frames;
        return m_pointers.data();
    }
    // The sign follows the channel's parity, so swapped left and right channels show up, while
    // channels 0 and 2 hold equal values.
    float value(int channel, int frame) const { return (channel % 2 ? -1.0f : 1.0f) * float(frame + 1) / m_scale; }
    float** pointers() { return m_pointers.data(); }
    int channels() const { return int(m_pointers.size()); }
    int frames() const { return m_frames; }

private:
    std::vector<float> m_data;
    std::vector<float*> m_pointers;
    int m_frames;
    float m_scale;
    int m_first = 0;
};

// One take with its listener. The listener is declared first because members are initialised in
// that order and the recorder's constructor is given its pointer.
struct Recording
{
    qel::refptr<Listener> listener{new Listener};
    qel::refptr<VEXAAudioRecorderDelegate> recorder;

    Recording(const QString& path, uint32_t rate, uint32_t channels)
        : recorder(new VEXAAudioRecorderDelegate(listener.get(), path, rate, channels))
    {
    }
    // Runs process on the calling thread, so a test decides which thread plays the audio thread.
    // It advances the input; a test that wants to alter a block first calls next() itself and
    // passes the pointers to process directly.
    void push(Input& input) { recorder->process(nullptr, input.channels(), input.next(), 0, nullptr, input.frames()); }
};

// Copies the bytes in the host's order, which matches the little-endian fields of a WAV header on
// a little-endian machine. The copy also avoids an unaligned read. The caller makes sure that four
// bytes exist at the offset.
uint32_t u32At(const QByteArray& b, int offset)
{
    uint32_t v;
    std::memcpy(&v, b.constData() + offset, 4);
    return v;
}

// A file that cannot be opened comes back as an empty array, which is why callers check the size
// before they look at fixed offsets.
QByteArray contents(const QString& path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

/// Reads `frames` frames of the file, as the growing-file reader sees them.
std::vector<float> readFrames(const QString& path, int frames)
{
    qel::refptr<wavFileReader> reader(new wavFileReader(std::filesystem::u8path(path.toStdString())));
    // The length comes from the caller rather than the header, so a take can be read while it is
    // still being recorded.
    reader->setLengthInFrames(frames);
    std::vector<float> out(size_t(frames) * reader->channels());
    // The reader counts samples, not frames: 300 stereo frames ask for 600. The result is cut to
    // what was delivered, so a short file fails the callers' size checks instead of passing as
    // zeros.
    const int got = reader->read(out.data(), 0, int(out.size()));
    out.resize(got > 0 ? got : 0);
    return out;
}

// 24-bit samples carry the dither and the rounding of one step each, plus
// float rounding near full scale.
constexpr float kTolerance = 3.0f / 8388608.0f;

// The tests live in the namespace too, so that its helpers need no
// qualification and stay out of the other test files' way.

TEST(VEXAAudioRecorderDelegate, TakeBecomesA24BitWavWithItsSizesAndIsKept)
{
    varnel::test::TempDir dir;
    const QString path = dir.filePath("take.wav");
    Recording r(path, 48000, 2);
    r.listener->beat = 12.5;
    // The scale is twice the 1536 frames of the take, so the ramp climbs from almost nothing to
    // 0.5 and crosses the 0.1 threshold part of the way through the first block.
    Input input(2, 512, 2.0f * 1536);
    r.recorder->setRecordThreshold(0.1f);
    r.recorder->start(Mode::Threshold);
    for (int b = 0; b < 3; ++b)
        r.push(input);
    r.recorder->stop();
    r.recorder->writePending();

    const QByteArray b = contents(path);
    // 1536 frames of two 3-byte samples are 9216 bytes, plus 44 of header: 9260 in all. The RIFF
    // size leaves out the first 8 bytes, giving 9252.
    ASSERT_EQ(b.size(), 44 + 3 * 2 * 1536);
    EXPECT_EQ(b.left(4), "RIFF");
    EXPECT_EQ(u32At(b, 4), uint32_t(b.size() - 8));
    EXPECT_EQ(u32At(b, 24), 48000u);
    EXPECT_EQ(u32At(b, 28), 48000u * 3 * 2);
    // The length is passed explicitly because the second byte is zero and would otherwise end the
    // string. The two bytes are 24, the bits per sample, low byte first.
    EXPECT_EQ(b.mid(34, 2), QByteArray("\x18\x00", 2));
    EXPECT_EQ(b.mid(36, 4), "data");
    EXPECT_EQ(u32At(b, 40), 3u * 2 * 1536);

    const std::vector<float> samples = readFrames(path, 1536);
    ASSERT_EQ(samples.size(), 2u * 1536);
    // The comparison starts at frame 0, ahead of the threshold hit at 307: the file holds the
    // whole take from start(), and the hit only marks a position in it.
    for (int f = 0; f < 1536; ++f) {
        ASSERT_NEAR(samples[2 * f], input.value(0, f), kTolerance) << "frame " << f;
        ASSERT_NEAR(samples[2 * f + 1], input.value(1, f), kTolerance) << "frame " << f;
    }
    // 0.1 is first passed at frame 307 (308 / 3072 > 0.1) on both channels.
    EXPECT_EQ(r.listener->events(), (std::vector<std::string>{"hit 307", "kept " + path.toStdString()}));
    EXPECT_EQ(r.listener->lastFrames, 1536);
    EXPECT_DOUBLE_EQ(r.recorder->recordStartBeat(), 12.5);
}

TEST(VEXAAudioRecorderDelegate, StartOfTheTakeIsFoundAtTheRightFrame)
{
    struct Case
    {
        const char* name;
        Mode mode;
        int blockFrames;
        int leftAt;  // frame of the loud sample in the fourth block's left channel, -1 none
        float leftValue;
        int rightAt; // same for the right channel
        float rightValue;
        int offset;  // explicit start offset handed in before the fourth block
        int expected; // -1: no start
    };
    // No row sets a threshold, so the recorder's default applies: 0.3 must not start a take and
    // -0.31 must. Expected frames count from the first block, so index 10 of the fourth block is 3
    // * 256 + 10 = 778. In the two rows with both channels loud the right channel's frame is
    // reported, whether it lies before or after the left one's.
    const Case cases[] = {
        {"exactly the threshold does not start", Mode::Threshold, 256, 10, 0.3f, -1, 0, 0, -1},
        {"a negative sample beyond it does", Mode::Threshold, 256, 10, -0.31f, -1, 0, 0, 3 * 256 + 10},
        {"the later channel's crossing wins", Mode::Threshold, 256, 100, 0.5f, 40, 0.5f, 0, 3 * 256 + 40},
        {"even when it comes later in the block", Mode::Threshold, 256, 100, 0.5f, 200, 0.5f, 0, 3 * 256 + 200},
        {"an offset beyond the block waits", Mode::StartOffset, 64, -1, 0, -1, 0, 100, -1},
        {"an offset within the block starts there", Mode::StartOffset, 128, -1, 0, -1, 0, 100, 3 * 128 + 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        varnel::test::TempDir dir;
        Recording r(dir.filePath("hit.wav"), 44100, 2);
        // After four blocks of 256 frames the ramp has only reached about 0.001, so nothing but
        // the planted samples can cross the threshold.
        Input quiet(2, c.blockFrames, 1e6f);
        r.recorder->start(c.mode);
        for (int b = 0; b < 3; ++b)
            r.push(quiet);
        float** block = quiet.next();
        if (c.leftAt >= 0)
            block[0][c.leftAt] = c.leftValue;
        if (c.rightAt >= 0)
            block[1][c.rightAt] = c.rightValue;
        // The offset is given only now, so the three blocks before it also check that this mode
        // does not start by itself. Offset 100 lies outside a block of 64 frames but inside one of
        // 128, where it gives 3 * 128 + 100 = 484.
        if (c.mode == Mode::StartOffset)
            r.recorder->setStartOffset(c.offset);
        r.recorder->process(nullptr, 2, block, 0, nullptr, c.blockFrames);
        // The flag is already set when process returns; the listener hears of the hit only at the
        // drain that follows.
        EXPECT_EQ(r.recorder->isRecordThresholdHit(), c.expected >= 0);
        r.recorder->writePending();
        const std::vector<std::string> hits =
            c.expected >= 0 ? std::vector<std::string>{"hit " + std::to_string(c.expected)} : std::vector<std::string>{};
        EXPECT_EQ(r.listener->events(), hits);
    }
}

TEST(VEXAAudioRecorderDelegate, TakeWithoutAStartIsDiscardedOnceAtTheNextDrain)
{
    varnel::test::TempDir dir;
    Recording r(dir.filePath("quiet.wav"), 44100, 1);
    Input quiet(1, 256, 1e6f);
    r.recorder->start(Mode::Threshold);
    r.push(quiet);
    r.recorder->stop();
    EXPECT_TRUE(r.listener->events().empty()) << "reported at the next drain, not by stop";
    r.recorder->writePending();
    // The second drain has nothing left to report and must not repeat the verdict.
    r.recorder->writePending();
    EXPECT_EQ(r.listener->events(), std::vector<std::string>{"discarded"});
    r.recorder->start(Mode::Threshold);
    EXPECT_FALSE(r.recorder->isRecording()) << "a stopped delegate does not record again";
}

TEST(VEXAAudioRecorderDelegate, GrowingFileIsReadableBetweenDrains)
{
    varnel::test::TempDir dir;
    const QString path = dir.filePath("growing.wav");
    Recording r(path, 44100, 2);
    Input input(2, 300);
    r.recorder->start(Mode::StartOffset);
    // Each round drains two blocks of 300 frames and reads the file again from frame 0, so a later
    // drain that disturbed earlier samples would be caught too.
    for (int drain = 1; drain <= 3; ++drain) {
        r.push(input);
        r.push(input);
        r.recorder->writePending();
        ASSERT_EQ(r.listener->lastFrames, drain * 600);
        const std::vector<float> samples = readFrames(path, r.listener->lastFrames);
        ASSERT_EQ(samples.size(), size_t(2 * drain * 600));
        for (int f = 0; f < drain * 600; ++f)
            ASSERT_NEAR(samples[2 * f + 1], input.value(1, f), kTolerance) << "frame " << f;
    }
    r.recorder->stop();
}

TEST(VEXAAudioRecorderDelegate, ATakeReplacesALinkUnderItsNameAndNeverWritesThroughIt)
{
    varnel::test::TempDir dir;
    // The folder has to exist before the traps are laid in it.
    QDir().mkpath(dir.filePath("Audio Files"));
    varnel::test::LinkTraps traps(dir.filePath("Audio Files"));
    ASSERT_TRUE(traps.laid());
    for (const varnel::test::LinkTraps::Trap& trap : traps.all()) {
        // The take is given the very name that the trap occupies. Afterwards that name must be a
        // plain file with the 300 stereo frames, and the traps must be as they were laid.
        Recording r(trap.name, 44100, 2);
        Input input(2, 300);
        r.recorder->start(Mode::StartOffset);
        r.push(input);
        r.recorder->writePending();
        r.recorder->stop();
        EXPECT_TRUE(varnel::test::LinkTraps::replacedByFile(trap.name)) << trap.kind;
        EXPECT_EQ(readFrames(trap.name, 300).size(), 600u) << trap.kind;
        EXPECT_TRUE(traps.untouched()) << trap.kind;
    }
}

TEST(VEXAAudioRecorderDelegate, InputOfAnotherWidthIsWrittenWithTheFilesChannelCount)
{
    varnel::test::TempDir dir;
    const QString path = dir.filePath("width.wav");
    Recording r(path, 44100, 2);
    Input mono(1, 100);
    Input wide(3, 100);
    r.recorder->start(Mode::StartOffset);
    r.push(mono);
    r.push(wide);
    // There is no writePending here: stop alone has to bring both queued blocks into the file.
    r.recorder->stop();

    const std::vector<float> s = readFrames(path, 200);
    ASSERT_EQ(s.size(), 400u);
    EXPECT_NEAR(s[2 * 10], mono.value(0, 10), kTolerance);
    EXPECT_NEAR(s[2 * 10 + 1], mono.value(0, 10), kTolerance) << "mono goes to both channels";
    // The wide block follows 100 mono frames, so its frame 10 is frame 110 of the file.
    EXPECT_NEAR(s[2 * 110], wide.value(0, 10), kTolerance);
    EXPECT_NEAR(s[2 * 110 + 1], wide.value(1, 10), kTolerance) << "the third input is left out";
}

TEST(VEXAAudioRecorderDelegate, SlowDrainKeepsTheTimingAndCountsTheLoss)
{
    // 1000 Hz mono: a ring of four seconds is 4000 frames (plus headers it
    // holds 3 blocks of 1000); the GUI thread then stalls for 6 blocks.
    varnel::test::TempDir dir;
    const QString path = dir.filePath("slow.wav");
    Recording r(path, 1000, 1);
    Input input(1, 1000);
    r.recorder->start(Mode::Threshold);
    for (int b = 0; b < 6; ++b)
        r.push(input);
    // The loss is counted as blocks are refused, before any drain: blocks 1 to 3 fit, and blocks 4
    // to 6 make up the 3000 frames.
    EXPECT_EQ(r.recorder->droppedFrames(), 3000);
    r.recorder->writePending();
    // The next block carries the gap ahead of it; its loud sample is counted
    // from the frames that were handed in, lost or not.
    float** block = input.next();
    // This is the seventh block, so the loud sample is frame 6 * 1000 + 500 = 6500. The ramp
    // itself ends at 0.08, below the default threshold, and cannot cause the hit.
    block[0][500] = 0.9f;
    r.recorder->process(nullptr, 1, block, 0, nullptr, 1000);
    r.push(input);
    r.recorder->stop();
    r.recorder->writePending();

    EXPECT_EQ(r.listener->lastFrames, 8000);
    const std::vector<float> s = readFrames(path, 8000);
    ASSERT_EQ(s.size(), 8000u);
    // Frames 2999 and 7999 are the last ones before the gap and at the end of the take. If the
    // 3000 lost frames were left out instead of written as silence, the later samples would sit
    // 3000 frames too early.
    for (int f : {0, 2999, 7999})
        EXPECT_NEAR(s[f], input.value(0, f), kTolerance) << "frame " << f;
    for (int f : {3000, 4500, 5999})
        EXPECT_NEAR(s[f], 0.0f, kTolerance) << "lost frame " << f << " is silent";
    EXPECT_NEAR(s[6500], 0.9f, kTolerance);
    EXPECT_EQ(r.listener->events(), (std::vector<std::string>{"hit 6500", "kept " + path.toStdString()}));
}

TEST(VEXAAudioRecorderDelegate, LossAtTheEndOfTheTakeIsWrittenAsSilenceByStop)
{
    varnel::test::TempDir dir;
    const QString path = dir.filePath("tail.wav");
    Recording r(path, 1000, 1);
    Input input(1, 1000);
    r.recorder->start(Mode::StartOffset);
    // Three of the five blocks fit in the ring. No later block comes to carry the gap of 2000
    // frames, so stop has to write it: 5000 frames of 3 bytes each.
    for (int b = 0; b < 5; ++b)
        r.push(input);
    r.recorder->stop();
    EXPECT_EQ(r.listener->lastFrames, 5000);
    EXPECT_EQ(u32At(contents(path), 40), 5000u * 3);
}

TEST(VEXAAudioRecorderDelegate, FileThatCannotBeCreatedReportsTheTakeDiscarded)
{
    varnel::test::TempDir dir;
    Recording r(dir.filePath("missing/folder/take.wav"), 44100, 2);
    Input input(2, 64);
    r.recorder->start(Mode::Threshold);
    // Recording and stopping must still work without a file; the only report is the discard, given
    // once.
    r.push(input);
    r.recorder->stop();
    r.recorder->writePending();
    r.recorder->writePending();
    EXPECT_EQ(r.listener->events(), std::vector<std::string>{"discarded"});
}

// Adds nothing to the base class; it only carries the way of filling the disk into the test.
class RecorderOnAFullDisk : public ::testing::TestWithParam<varnel::test::FullDiskWay>
{
};

// Both ways a disk fills: a small file system of the test's own and the
// file-size limit.
TEST_P(RecorderOnAFullDisk, FullDiskEndsTheTakeAndIsReported)
{
    varnel::test::FullDisk disk(GetParam());
    if (!disk.isValid())
        GTEST_SKIP() << disk.whyNot().toStdString();
    const QString path = disk.filePath("full.wav");
    Recording r(path, 44100, 1);
    Input input(1, 1000);
    r.recorder->start(Mode::StartOffset);
    // Starts the take at frame 0. Without a start it would be discarded, as in the quiet take
    // above, and the test could not show that a failed take with audio in it is kept.
    r.recorder->setStartOffset(0);
    r.push(input);
    // The first block has to be on the disk before the space runs out, so that the failure strikes
    // the second one.
    r.recorder->writePending();
    {
        // Room for the header and the first block only: what the file holds
        // (each file's size), no more than that (the bytes from now on).
        const auto full = disk.fill(GetParam() == varnel::test::FullDiskWay::NoSpace ? 0 : 44 + 3000);
        ASSERT_TRUE(full);
        r.push(input);
        // This one drain meets the full disk, ends the recording and reports both "failed" and
        // "kept", in that order.
        r.recorder->writePending();
    }
    EXPECT_FALSE(r.recorder->isRecording());
    EXPECT_EQ(r.listener->events(), (std::vector<std::string>{"hit 0", "failed", "kept " + path.toStdString()}));
    EXPECT_EQ(r.recorder->framesWritten(), 1000);
    const QByteArray b = contents(path);
    // The file may be longer than 3044 bytes if part of the second block got in. What must hold is
    // the data size in the header: 1000 mono frames of 3 bytes.
    ASSERT_GE(b.size(), 44 + 3000);
    EXPECT_EQ(u32At(b, 40), 3000u) << "the header claims only what reached the file";
    r.recorder->stop();
    r.recorder->writePending();
    EXPECT_EQ(r.listener->events().size(), 3u) << "nothing reported twice";
}

// The generator appends the name of each way to the test's name, so a failure tells which kind of
// full disk caused it.
INSTANTIATE_TEST_SUITE_P(Ways, RecorderOnAFullDisk,
                         ::testing::Values(varnel::test::FullDiskWay::FileSizeLimit,
                                           varnel::test::FullDiskWay::NoSpace),
                         [](const auto& info) { return std::string(varnel::test::FullDisk::nameOf(info.param)); });

TEST(VEXAAudioRecorderDelegate, StopWaitsForABlockTheAudioThreadIsStillQueueing)
{
    varnel::test::TempDir dir;
    const QString path = dir.filePath("race.wav");
    Recording r(path, 44100, 2);
    Input input(2, 512);
    r.recorder->start(Mode::StartOffset);

    // The hook below captures nothing, so the flags it shares with the threads are static. Statics
    // keep their values between repeated runs in one process, hence the resets.
    static std::atomic<bool> held{false};
    static std::atomic<bool> letGo{false};
    static std::atomic<bool> armed{false};
    held = false;
    letGo = false;
    qelUtils::thread::RingPause::set([](qelUtils::thread::RingPausePoint point, const void*) {
        // The point is compared first, so other pause points leave the flag armed. The exchange
        // then clears it, and only one write is held.
        if (point != qelUtils::thread::RingPausePoint::WriteCopied || !armed.exchange(false))
            return;
        held = true;
        if (!varnel::test::spinUntil([] { return letGo.load(); }))
            ADD_FAILURE() << "the audio thread was never let go";
    });
    // Starts at -1 so that a thread that never reached its measurement is not taken for one that
    // allocated nothing.
    std::atomic<long> audioAllocations{-1};
    // The first function opens the gate that the hook waits at; until it is open, the fourth push
    // cannot return.
    varnel::test::JoinedThread audio([&] { letGo = true; }, [&] {
        varnel::test::CountAllocations count;
        for (int b = 0; b < 4; ++b) {
            if (b == 3)
                armed = true; // the last block is held between its copy and its count
            r.push(input);
        }
        audioAllocations = count.count() + count.frees();
    });
    ASSERT_TRUE(varnel::test::spinUntil([&] { return held.load(); }));
    std::atomic<bool> stopped{false};
    // stop needs a thread of its own: it is expected to wait for the held block, and on this
    // thread it would never get to the line that releases it.
    std::thread gui([&] {
        r.recorder->stop();
        stopped = true;
    });
    // Gives stop time to return too early. The check can catch only that; a thread that has not
    // yet begun passes it as well.
    for (int i = 0; i < 1000; ++i)
        std::this_thread::yield();
    EXPECT_FALSE(stopped.load()) << "stop must not finish the file while a block is on its way";
    letGo = true;
    audio.join();
    gui.join();
    // The hook is removed only after both threads have ended, so neither is inside it, and later
    // tests run without it.
    qelUtils::thread::RingPause::set(nullptr);

    EXPECT_EQ(r.listener->lastFrames, 4 * 512) << "the held block reached the file";
    EXPECT_EQ(audioAllocations.load(), 0) << "the audio thread allocates and frees nothing";
    EXPECT_EQ(varnel::test::uncountedAllocationKinds(), "");
}

TEST(VEXAAudioRecorderDelegate, DrainFallingBehindAnAudioThreadLosesNoTime)
{
    // 1000 Hz mono: the ring holds 4 s (about 39 blocks of 100 frames); the
    // GUI thread drains only after every 60 blocks, so the ring runs full
    // while both threads work at once.
    constexpr int kBlocks = 300;
    varnel::test::TempDir dir;
    const QString path = dir.filePath("behind.wav");
    Recording r(path, 1000, 1);
    Input input(1, 100);
    r.recorder->start(Mode::StartOffset);
    std::atomic<int> blocksDone{0};
    std::thread audio([&] {
        for (int b = 0; b < kBlocks; ++b) {
            r.push(input);
            // Published after the push has returned. With the acquire load below, a count of 60
            // means that 60 blocks have been through process.
            blocksDone.store(b + 1, std::memory_order_release);
        }
    });
    // Drains at 60, 120, 180 and 240 blocks; the remainder is left to stop. About 39 blocks fit,
    // so roughly 21 are already lost before the first drain.
    for (int next = 60; next < kBlocks; next += 60) {
        // A failed wait is recorded without leaving the test: returning here would destroy a
        // thread that is still joinable, which terminates the program.
        EXPECT_TRUE(varnel::test::spinUntil([&] { return blocksDone.load(std::memory_order_acquire) >= next; }))
            << "block " << next << " never came";
        r.recorder->writePending();
    }
    audio.join();
    r.recorder->stop();

    ASSERT_EQ(r.listener->lastFrames, kBlocks * 100) << "every frame handed in has its place in the file";
    const std::vector<float> s = readFrames(path, kBlocks * 100);
    ASSERT_EQ(s.size(), size_t(kBlocks) * 100);
    long silent = 0;
    for (int f = 0; f < kBlocks * 100; ++f) {
        // The quietest real sample is 1/100000, well above the tolerance of about 0.0000004, so no
        // recorded frame is mistaken for silence.
        if (std::fabs(s[size_t(f)]) <= kTolerance) {
            ++silent;
            continue;
        }
        ASSERT_NEAR(s[size_t(f)], input.value(0, f), kTolerance) << "frame " << f << " moved";
    }
    EXPECT_GT(r.recorder->droppedFrames(), 0) << "the drain really fell behind";
    // Equality works in both directions: a lost frame left out of the file or a recorded one
    // written as silence would each upset the count.
    EXPECT_EQ(silent, r.recorder->droppedFrames()) << "the lost frames, and only they, are silent";
}

} // namespace recordertest
