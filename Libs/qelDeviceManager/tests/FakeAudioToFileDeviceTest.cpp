// The fake file device and its backend: the setting lists the devices (or,
// listing none, the one file output on offer), a run of N blocks leaves a
// float WAV that sox reads back as exactly N blocks of the rendered samples,
// only the blocks of a performance are kept, the file reads complete while
// the song plays and after it stopped (the header keeper), setters restart
// only on a real change, and stop() completes the file after the writer's
// last block and the keeper's last update.
#include "qelDeviceManager/DeviceIds.h"
#include "qelDeviceManager/FakeToFile/FakeAudioToFileDevice.h"
#include "qelDeviceManager/FakeToFile/FakeDeviceEnumerator.h"
#include "qelDeviceManager/FakeToFile/FakeDevicePacer.h"
#include "qelDeviceManager/qelDeviceCallback.h"
#include "qelDeviceManagerTestSupport/FakeDeviceRun.h"

#include "TestSupport/JoinedThread.h"
#include "TestSupport/MessageCapture.h"
#include "TestSupport/OwnHomeFolder.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSettings>
#include <QStringList>

#include <QElapsedTimer>

#include <atomic>
#include <thread>

namespace fakeDeviceTest {

using namespace deviceTestSupport;

/// What the client says of a block, as the application client does from
/// inside process: nothing, one use, or Idle for one piece of the block and
/// Performance for the next.
enum class Mark { None, Performance, Idle, IdleThenPerformance };

/// Renders frame i of block b as left = b / 16 + i / 65536, right = -left:
/// every sample tells which block and frame it came from, and stays inside
/// the range sox passes unclipped (blocks below 16, frames below 4096).
/// Block b is marked marks[b] (None past the end).
class RampCallback : public qelDeviceCallback, public BlockCounter
{
public:
    void process(qelAudioDevice* device, int32_t, float**, int32_t numOutputs, float** outputs,
                 int32_t frames) override
    {
        const int block = int(blocks());
        const Mark mark = size_t(block) < marks.size() ? marks[size_t(block)] : Mark::None;
        if (mark == Mark::Idle || mark == Mark::IdleThenPerformance)
            device->markBlock(qelAudioDevice::BlockUse::Idle);
        if (mark == Mark::Performance || mark == Mark::IdleThenPerformance)
            device->markBlock(qelAudioDevice::BlockUse::Performance);
        for (int i = 0; i < frames; ++i) {
            const float v = float(block) / 16.0f + float(i) / 65536.0f;
            outputs[0][i] = v;
            if (numOutputs > 1)
                outputs[1][i] = -v;
        }
        blockDone();
    }
    void midiReceived(qelMidiInDevice*, int32_t, const qelMidiMessage&) override {}
    void updateDevices() override {}

    std::vector<Mark> marks;
};

/// Waits until sox reads `frames` frames in the file, as a program that
/// opens it while the device runs would; false after 20 s (a keeper that
/// never updates the header).
bool soxReadsFrames(const QString& path, int frames)
{
    QElapsedTimer clock;
    clock.start();
    while (soxInfo("-s", path) != QString::number(frames)) {
        if (clock.elapsed() > 20000)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The float file's layout: "fmt " of 18 bytes, "fact" with the frame count,
// then "data" and its size, then the frames from byte 58; the RIFF size is
// the file's size less 8.
constexpr int kFrameCountAt = 46;
constexpr int kDataSizeAt = 54;
constexpr int kFramesAt = 58;

class FakeAudioToFileDeviceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        device = new FakeAudioToFileDevice(nullptr, dir.filePath("out.wav"));
        holder = device;
        auto gate = std::make_unique<GatedPacer>();
        pacer = gate.get();
        ASSERT_TRUE(device->setPacer(std::move(gate)));
    }

    /// Starts, lets exactly `blocks` blocks render and stops.
    void record(int blocks)
    {
        callback.resetCount();
        ASSERT_TRUE(device->start(&callback));
        pacer->grant(blocks);
        const bool rendered = callback.waitForBlocks(blocks);
        device->stop();
        ASSERT_TRUE(rendered) << callback.blocks() << " of " << blocks << " blocks";
    }

    QByteArray fileBytes() const { return deviceTestSupport::fileBytes(dir.filePath("out.wav")); }

    varnel::test::TempDir dir;
    RampCallback callback;
    FakeAudioToFileDevice* device = nullptr;
    qel::refptr<FakeAudioToFileDevice> holder;
    GatedPacer* pacer = nullptr;
};

TEST_F(FakeAudioToFileDeviceTest, NBlocksGiveAFloatWavThatSoxReadsBackSampleForSample)
{
    constexpr int kBlocks = 5;
    ASSERT_TRUE(device->setBufferSize(256));
    ASSERT_TRUE(device->setSampleRate(48000));
    record(kBlocks);

    const QByteArray bytes = fileBytes();
    ASSERT_EQ(bytes.size(), kFramesAt + kBlocks * 256 * 8);
    EXPECT_EQ(bytes.left(4), QByteArray("RIFF"));
    EXPECT_EQ(le32At(bytes, 4), uint32_t(kFramesAt - 8 + kBlocks * 256 * 8));
    EXPECT_EQ(bytes.mid(8, 8), QByteArray("WAVEfmt "));
    EXPECT_EQ(le32At(bytes, 16), 18u);
    EXPECT_EQ(le32At(bytes, 20), 3u | (2u << 16)); // IEEE float, 2 channels
    EXPECT_EQ(le32At(bytes, 24), 48000u);
    EXPECT_EQ(le32At(bytes, 28), 48000u * 8);
    EXPECT_EQ(le32At(bytes, 32), 8u | (32u << 16)); // block align 8, 32 bits
    EXPECT_EQ(bytes.mid(36, 2), QByteArray(2, '\0')); // no extension bytes
    EXPECT_EQ(bytes.mid(38, 4), QByteArray("fact"));
    EXPECT_EQ(le32At(bytes, 42), 4u);
    EXPECT_EQ(le32At(bytes, kFrameCountAt), uint32_t(kBlocks * 256));
    EXPECT_EQ(bytes.mid(50, 4), QByteArray("data"));
    EXPECT_EQ(le32At(bytes, kDataSizeAt), uint32_t(kBlocks * 256 * 8));

    const QString path = dir.filePath("out.wav");
    // Read as readers of float files expect it: sox has nothing to warn of.
    EXPECT_EQ(soxWarnings(path), QString());
    EXPECT_EQ(soxInfo("-s", path), QString::number(kBlocks * 256));
    EXPECT_EQ(soxInfo("-r", path), "48000");
    EXPECT_EQ(soxInfo("-c", path), "2");
    EXPECT_EQ(soxInfo("-e", path), "Floating Point PCM");
    const std::vector<float> samples = soxSamples(path);
    ASSERT_EQ(samples.size(), size_t(kBlocks * 256 * 2));
    for (int block = 0; block < kBlocks; ++block) {
        for (int i : {0, 1, 255}) {
            const size_t frame = size_t(block * 256 + i);
            EXPECT_EQ(samples[frame * 2], float(block) / 16.0f + float(i) / 65536.0f) << "block " << block << " frame " << i;
            EXPECT_EQ(samples[frame * 2 + 1], -samples[frame * 2]);
        }
    }
}

TEST_F(FakeAudioToFileDeviceTest, DefaultBlocksOf512FramesGiveTheSizesInTheHeader)
{
    constexpr int kBlocks = 3;
    EXPECT_EQ(device->sampleRate(), 44100);
    EXPECT_EQ(device->bufferSize(), 512);
    record(kBlocks);
    const QByteArray bytes = fileBytes();
    EXPECT_EQ(le32At(bytes, kDataSizeAt), uint32_t(kBlocks * 4096));
    EXPECT_EQ(le32At(bytes, kFrameCountAt), uint32_t(kBlocks * 512));
    EXPECT_EQ(le32At(bytes, 4), uint32_t(kBlocks * 4096 + kFramesAt - 8));
}

TEST_F(FakeAudioToFileDeviceTest, OnlyTheBlocksOfAPerformanceReachTheFile)
{
    const struct
    {
        std::vector<Mark> marks;
        std::vector<int> kept;
    } cases[] = {
        {{Mark::Idle, Mark::Performance, Mark::Performance, Mark::Idle, Mark::Performance}, {1, 2, 4}},
        {{Mark::None, Mark::Idle, Mark::None}, {0, 2}},
        {{Mark::Idle, Mark::IdleThenPerformance, Mark::Idle}, {1}},
    };
    const QString path = dir.filePath("out.wav");
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.kept));
        callback.marks = c.marks;
        record(int(c.marks.size()));
        const QByteArray bytes = fileBytes();
        ASSERT_EQ(bytes.size(), kFramesAt + int(c.kept.size()) * 4096);
        EXPECT_EQ(le32At(bytes, kFrameCountAt), uint32_t(c.kept.size() * 512));
        const std::vector<float> samples = soxSamples(path);
        ASSERT_EQ(samples.size(), c.kept.size() * 512 * 2);
        for (size_t k = 0; k < c.kept.size(); ++k)
            EXPECT_EQ(samples[k * 512 * 2], float(c.kept[k]) / 16.0f) << "the kept block " << c.kept[k];
    }
}

// The song stops while the device runs on: from its first idle block the
// file on disk is a complete WAV of what was played, which another program
// reads while the device still runs; playing on appends to it.
TEST_F(FakeAudioToFileDeviceTest, WhenTheSongStopsTheFileReadsCompleteWhileTheDeviceRunsOn)
{
    const QString path = dir.filePath("out.wav");
    const auto expectKept = [&](const std::vector<int>& kept) {
        // The header keeper brings the sizes up within its interval.
        EXPECT_TRUE(soxReadsFrames(path, int(kept.size()) * 512));
        EXPECT_EQ(soxWarnings(path), QString());
        EXPECT_EQ(soxInfo("-s", path), QString::number(kept.size() * 512));
        const std::vector<float> samples = soxSamples(path);
        ASSERT_EQ(samples.size(), kept.size() * 512 * 2);
        for (size_t k = 0; k < kept.size(); ++k) {
            for (const int i : {0, 511}) {
                const size_t at = (k * 512 + size_t(i)) * 2;
                EXPECT_EQ(samples[at], float(kept[k]) / 16.0f + float(i) / 65536.0f)
                    << "block " << kept[k] << " frame " << i;
                EXPECT_EQ(samples[at + 1], -samples[at]);
            }
        }
    };
    callback.marks = {Mark::Performance, Mark::Performance, Mark::Idle, Mark::Idle, Mark::Performance,
                      Mark::Performance, Mark::Idle, Mark::Idle, Mark::Performance};
    ASSERT_TRUE(device->start(&callback));
    // A block is rendered only once the writer is done with the one before:
    // waiting for the second idle block waits for the first to be handled.
    pacer->grant(4);
    ASSERT_TRUE(callback.waitForBlocks(4));
    ASSERT_TRUE(device->isRunning());
    expectKept({0, 1});
    // Played again and stopped again.
    pacer->grant(4);
    ASSERT_TRUE(callback.waitForBlocks(8));
    expectKept({0, 1, 4, 5});
    // Played once more, and the device stops while the song plays.
    pacer->grant(1);
    ASSERT_TRUE(callback.waitForBlocks(9));
    device->stop();
    expectKept({0, 1, 4, 5, 8});
}

// While the song plays, another program that opens the file (sox here)
// reads a complete WAV of the blocks played so far: the writer is held
// with a rendered block in hand, and the header keeper alone brings the
// sizes up to the blocks already in the file.
TEST_F(FakeAudioToFileDeviceTest, WhileTheSongPlaysSoxReadsTheAudioSoFar)
{
    const QString path = dir.filePath("out.wav");
    Gate writerHolds;
    Gate releaseWriter;
    std::atomic<int> holdAtBlocks{3};
    device->pausePoints().set([&](FakeAudioToFileDevice::PausePoint point) {
        // Blocks 0 .. n-1 are in the file when block n is rendered.
        if (point == FakeAudioToFileDevice::PausePoint::BlockRendered && callback.blocks() == holdAtBlocks + 1) {
            writerHolds.open();
            EXPECT_TRUE(releaseWriter.wait()) << "the writer was never let go";
        }
    });
    ASSERT_TRUE(device->start(&callback));
    // A check that fails returns with the writer held: it is let go and
    // the device stopped before the hook's gates go.
    const auto letGo = qScopeGuard([&] {
        releaseWriter.open();
        device->stop();
        device->pausePoints().set(nullptr);
    });
    pacer->grant(4);
    ASSERT_TRUE(writerHolds.wait()) << "the writer never held block 3";
    ASSERT_TRUE(soxReadsFrames(path, 3 * 512)) << "sox reads " << soxInfo("-s", path).toStdString();
    EXPECT_EQ(soxWarnings(path), QString());
    const std::vector<float> samples = soxSamples(path);
    ASSERT_EQ(samples.size(), size_t(3 * 512 * 2));
    for (int block = 0; block < 3; ++block)
        for (const int i : {0, 511}) {
            const size_t at = size_t(block * 512 + i) * 2;
            EXPECT_EQ(samples[at], float(block) / 16.0f + float(i) / 65536.0f) << "block " << block << " frame " << i;
            EXPECT_EQ(samples[at + 1], -samples[at]);
        }
    releaseWriter.open();
    pacer->grant(2);
    ASSERT_TRUE(callback.waitForBlocks(6));
    device->stop();
    device->pausePoints().set(nullptr);
    EXPECT_EQ(soxInfo("-s", path), QString::number(6 * 512));
}

// The keeper took the count of bytes and holds it while the song plays on
// and stop() begins: its late update lands before stop() completes the
// header, never after it, so the finished file counts every block.
TEST_F(FakeAudioToFileDeviceTest, AnUpdateTheKeeperHeldAcrossStopNeverOverwritesTheCompletedHeader)
{
    Gate keeperHolds;
    Gate releaseKeeper;
    std::atomic<bool> armed{false};
    std::atomic<bool> held{false};
    device->pausePoints().set([&](FakeAudioToFileDevice::PausePoint point) {
        if (point == FakeAudioToFileDevice::PausePoint::SizesTaken && armed && !held.exchange(true)) {
            keeperHolds.open();
            EXPECT_TRUE(releaseKeeper.wait()) << "the keeper was never let go";
        } else if (point == FakeAudioToFileDevice::PausePoint::KeeperJoining) {
            releaseKeeper.open();
        }
    });
    ASSERT_TRUE(device->start(&callback));
    // A check that fails returns with the keeper held: it is let go and
    // the device stopped before the hook's gates go.
    const auto letGo = qScopeGuard([&] {
        releaseKeeper.open();
        device->stop();
        device->pausePoints().set(nullptr);
    });
    pacer->grant(2);
    ASSERT_TRUE(callback.waitForBlocks(2));
    armed = true;
    ASSERT_TRUE(keeperHolds.wait()) << "the keeper never took a count";
    // The count it holds is one or two blocks; three more follow.
    pacer->grant(3);
    ASSERT_TRUE(callback.waitForBlocks(5));
    device->stop();
    device->pausePoints().set(nullptr);
    const QByteArray bytes = fileBytes();
    ASSERT_EQ(bytes.size(), kFramesAt + 5 * 4096);
    EXPECT_EQ(le32At(bytes, kDataSizeAt), uint32_t(5 * 4096));
    EXPECT_EQ(le32At(bytes, kFrameCountAt), uint32_t(5 * 512));
    EXPECT_EQ(le32At(bytes, 4), uint32_t(5 * 4096 + kFramesAt - 8));
    EXPECT_EQ(soxInfo("-s", dir.filePath("out.wav")), QString::number(5 * 512));
}

TEST_F(FakeAudioToFileDeviceTest, ARunThatKeepsNothingLeavesTheLastRecordingAsItWas)
{
    callback.marks = {Mark::Performance, Mark::Performance};
    record(2);
    const QByteArray recording = fileBytes();
    ASSERT_EQ(recording.size(), kFramesAt + 2 * 4096);
    // The program started again and left idle: the file is not touched.
    callback.marks = {Mark::Idle, Mark::Idle, Mark::Idle};
    record(3);
    EXPECT_EQ(fileBytes(), recording);
    // Its first performance begins a new recording.
    callback.marks = {Mark::Idle, Mark::Performance};
    record(2);
    const QByteArray next = fileBytes();
    ASSERT_EQ(next.size(), kFramesAt + 4096);
    EXPECT_EQ(le32At(next, kFramesAt), le32At(recording, kFramesAt + 4096)) << "block 1 of the run";
}

TEST_F(FakeAudioToFileDeviceTest, SettingTheValueItHasKeepsTheRecordingGoing)
{
    ASSERT_TRUE(device->start(&callback));
    pacer->grant(2);
    ASSERT_TRUE(callback.waitForBlocks(2));
    EXPECT_TRUE(device->setBufferSize(512));
    EXPECT_TRUE(device->setSampleRate(44100));
    pacer->grant(1);
    ASSERT_TRUE(callback.waitForBlocks(3));
    device->stop();
    EXPECT_EQ(le32At(fileBytes(), kDataSizeAt), uint32_t(3 * 4096));
}

TEST_F(FakeAudioToFileDeviceTest, ANewValueOnAStartedDeviceBeginsANewRecordingInTheNewFormat)
{
    record(3);
    // Stopped, but started before: the change starts it again.
    callback.resetCount();
    ASSERT_TRUE(device->setSampleRate(22050));
    EXPECT_TRUE(device->isRunning());
    pacer->grant(1);
    ASSERT_TRUE(callback.waitForBlocks(1));
    device->stop();
    const QByteArray bytes = fileBytes();
    EXPECT_EQ(le32At(bytes, 24), 22050u);
    EXPECT_EQ(le32At(bytes, kDataSizeAt), 4096u);
    EXPECT_EQ(bytes.size(), kFramesAt + 4096);
}

TEST_F(FakeAudioToFileDeviceTest, UnofferedValuesAreRefusedAndChangeNothing)
{
    EXPECT_FALSE(device->setSampleRate(8000));
    EXPECT_FALSE(device->setBufferSize(100));
    EXPECT_EQ(device->sampleRate(), 44100);
    EXPECT_EQ(device->bufferSize(), 512);
    EXPECT_EQ(device->sampleRates(), (std::vector<int>{11025, 22050, 44100, 48000, 96000, 128000}));
    EXPECT_EQ(device->bufferSizes(), (std::vector<int>{1, 32, 64, 128, 256, 512, 1024, 2048, 4096}));
    EXPECT_EQ(device->name(), "Fake");
    EXPECT_EQ(device->numInputChannels(), 0);
    EXPECT_EQ(device->numOutputChannels(), 2);
}

TEST_F(FakeAudioToFileDeviceTest, StartRefusesASecondStartANullCallbackAndARestartWithNothingStored)
{
    EXPECT_FALSE(device->restart());
    EXPECT_FALSE(device->start(nullptr));
    EXPECT_FALSE(device->restart());
    ASSERT_TRUE(device->start(&callback));
    EXPECT_FALSE(device->start(&callback));
    device->stop();
    EXPECT_TRUE(device->restart());
    device->stop();
}

TEST_F(FakeAudioToFileDeviceTest, StopWithoutAStartLeavesTheFileAsItWas)
{
    dir.writeFile("out.wav", "someone else's bytes");
    device->stop();
    holder.reset(); // the destructor stops as well
    EXPECT_EQ(fileBytes(), QByteArray("someone else's bytes"));
}

TEST(FakeAudioToFileDevice, AFileThatCannotBeOpenedGivesAFalseStartAndTheWarning)
{
    varnel::test::TempDir dir;
    qel::refptr<FakeAudioToFileDevice> device(
        new FakeAudioToFileDevice(nullptr, dir.filePath("no-such-folder/out.wav")));
    RampCallback callback;
    QStringList warnings;
    bool started = false;
    {
        varnel::test::MessageCapture capture;
        started = device->start(&callback);
        warnings = capture.warnings();
    }
    EXPECT_FALSE(started);
    EXPECT_FALSE(device->isRunning());
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].startsWith("FakeDevice ( Line:")) << warnings[0].toStdString();
    EXPECT_TRUE(warnings[0].contains("): Couldn't open file ")) << warnings[0].toStdString();
}

TEST(FakeAudioToFileDevice, TheRealTimePacerLetsAStopEndTheWaitForTheFirstBlock)
{
    varnel::test::TempDir dir;
    qel::refptr<FakeAudioToFileDevice> device(new FakeAudioToFileDevice(nullptr, dir.filePath("out.wav")));
    // A block of 4096 frames at 11025 Hz is due after 0.37 s; the stop comes
    // before that and must not wait for it.
    ASSERT_TRUE(device->setSampleRate(11025));
    ASSERT_TRUE(device->setBufferSize(4096));
    RampCallback callback;
    ASSERT_TRUE(device->start(&callback));
    device->stop();
    EXPECT_EQ(callback.blocks(), 0);
    // No block, no recording: the file was never begun.
    EXPECT_FALSE(QFile::exists(dir.filePath("out.wav")));
}

// The writer holds a rendered block while stop() begins: the block must
// still reach the file, and the header must count it.
TEST_F(FakeAudioToFileDeviceTest, ABlockRenderedWhenStopBeginsIsInTheCompletedFile)
{
    Gate writerHolds;
    Gate stopJoins;
    Gate releaseWriter;
    device->pausePoints().set([&](FakeAudioToFileDevice::PausePoint point) {
        if (point == FakeAudioToFileDevice::PausePoint::BlockRendered) {
            writerHolds.open();
            EXPECT_TRUE(releaseWriter.wait()) << "the writer was never let go";
        } else if (point == FakeAudioToFileDevice::PausePoint::StopJoining) {
            stopJoins.open();
        }
    });
    ASSERT_TRUE(device->start(&callback));
    const auto letGo = qScopeGuard([&] {
        releaseWriter.open();
        device->stop();
        device->pausePoints().set(nullptr);
    });
    pacer->grant(1);
    ASSERT_TRUE(writerHolds.wait()) << "the writer never held a block";
    varnel::test::JoinedThread host([&] { releaseWriter.open(); }, [&] { device->stop(); });
    ASSERT_TRUE(stopJoins.wait()) << "stop never began to join the writer";
    releaseWriter.open();
    host.join();
    EXPECT_FALSE(device->isRunning());
    EXPECT_EQ(callback.blocks(), 1);
    const QByteArray bytes = fileBytes();
    EXPECT_EQ(bytes.size(), kFramesAt + 4096);
    EXPECT_EQ(le32At(bytes, kDataSizeAt), 4096u);
    EXPECT_EQ(le32At(bytes, 4), uint32_t(4096 + kFramesAt - 8));
}

class FakeDeviceEnumeratorTest : public ::testing::Test
{
protected:
    void list(const QStringList& paths) { QSettings("Qel Sound Labs", "Varnel").setValue("FakeAudioFiles", paths); }

    varnel::test::TempDir dir;
    FakeDeviceEnumerator enumerator{nullptr};
};

TEST_F(FakeDeviceEnumeratorTest, AMissingOrEmptySettingOffersTheFileOutputWhichWaitsToBeChosen)
{
    // A user without a music folder, then with one.
    varnel::test::TempDir home;
    const varnel::test::OwnHomeFolder own(home.path());
    const std::string offered = "Audio::Fake::ToFile - Varnel Output.wav";
    for (const QString& folder : {home.path(), home.filePath("Music")}) {
        QDir().mkpath(folder);
        for (const bool missing : {true, false}) {
            SCOPED_TRACE(folder.toStdString() + (missing ? ", no setting" : ", an empty list"));
            if (missing)
                QSettings("Qel Sound Labs", "Varnel").remove("FakeAudioFiles");
            else
                list({});
            EXPECT_EQ(enumerator.deviceIds(), std::vector<std::string>{offered});
            EXPECT_TRUE(enumerator.waitsToBeChosen(offered));
            EXPECT_EQ(enumerator.describe(offered),
                      ("File output: " + folder + "/Varnel Output.wav").toStdString());
            qel::refptr<qelDevice> made(enumerator.createDevice(offered));
            auto* fake = dynamic_cast<FakeAudioToFileDevice*>(made.get());
            ASSERT_NE(fake, nullptr);
            EXPECT_EQ(fake->filePath(), folder + "/Varnel Output.wav");
            EXPECT_FALSE(QFile::exists(fake->filePath())) << "not touched before a performance";
        }
    }
    // A listed file is the user's own choice: on offer no longer, and the
    // host may open it by itself.
    list({dir.filePath("out.wav")});
    EXPECT_EQ(enumerator.deviceIds(), std::vector<std::string>{"Audio::Fake::ToFile - out.wav"});
    EXPECT_FALSE(enumerator.waitsToBeChosen("Audio::Fake::ToFile - out.wav"));
    EXPECT_EQ(enumerator.describe("Audio::Fake::ToFile - out.wav"),
              ("File output: " + dir.filePath("out.wav")).toStdString());
    EXPECT_EQ(enumerator.createDevice(offered), nullptr);
    EXPECT_EQ(enumerator.describe("Audio::Default"), "");
}

// The file on offer, once chosen, is the listed file: a music folder made
// afterwards does not move it.
TEST_F(FakeDeviceEnumeratorTest, TheOfferedFileOnceChosenIsListedAndStaysWhereItWasChosen)
{
    varnel::test::TempDir home;
    const varnel::test::OwnHomeFolder own(home.path());
    QSettings("Qel Sound Labs", "Varnel").remove("FakeAudioFiles");
    const std::string offered = "Audio::Fake::ToFile - Varnel Output.wav";
    const QString inHome = home.filePath("Varnel Output.wav");
    // Other identifiers are not its to keep.
    enumerator.chosen("Audio::Default");
    enumerator.chosen("Audio::Fake::ToFile - other.wav");
    EXPECT_FALSE(QSettings("Qel Sound Labs", "Varnel").contains("FakeAudioFiles"));

    enumerator.chosen(offered);
    EXPECT_EQ(QSettings("Qel Sound Labs", "Varnel").value("FakeAudioFiles").toStringList(), QStringList{inHome});
    EXPECT_FALSE(enumerator.waitsToBeChosen(offered)) << "the user's own choice now";
    QDir().mkpath(home.filePath("Music"));
    EXPECT_EQ(enumerator.deviceIds(), std::vector<std::string>{offered});
    EXPECT_EQ(enumerator.describe(offered), ("File output: " + inHome).toStdString());
    qel::refptr<qelDevice> made(enumerator.createDevice(offered));
    auto* fake = dynamic_cast<FakeAudioToFileDevice*>(made.get());
    ASSERT_NE(fake, nullptr);
    EXPECT_EQ(fake->filePath(), inHome);
    // Chosen again (the next start), it stays.
    enumerator.chosen(offered);
    EXPECT_EQ(QSettings("Qel Sound Labs", "Varnel").value("FakeAudioFiles").toStringList(), QStringList{inHome});
}

TEST_F(FakeDeviceEnumeratorTest, EachListedPathIsOfferedByItsFileNameAndTheFirstOfTwoNamesakesOpens)
{
    QDir(dir.path()).mkpath("a");
    QDir(dir.path()).mkpath("b");
    list({dir.filePath("a/take.wav"), dir.filePath("b/take.wav"), dir.filePath("b/other.wav")});
    EXPECT_EQ(enumerator.deviceIds(), (std::vector<std::string>{"Audio::Fake::ToFile - take.wav",
                                                                "Audio::Fake::ToFile - take.wav",
                                                                "Audio::Fake::ToFile - other.wav"}));
    qel::refptr<qelDevice> made(enumerator.createDevice("Audio::Fake::ToFile - take.wav"));
    auto* fake = dynamic_cast<FakeAudioToFileDevice*>(made.get());
    ASSERT_NE(fake, nullptr);
    EXPECT_EQ(fake->filePath(), dir.filePath("a/take.wav"));
    EXPECT_FALSE(QFile::exists(dir.filePath("a/take.wav"))); // not touched before start
}

TEST_F(FakeDeviceEnumeratorTest, ARelativePathOpensItsAbsoluteForm)
{
    list({"relative-out.wav"});
    qel::refptr<qelDevice> made(enumerator.createDevice("Audio::Fake::ToFile - relative-out.wav"));
    auto* fake = dynamic_cast<FakeAudioToFileDevice*>(made.get());
    ASSERT_NE(fake, nullptr);
    EXPECT_EQ(fake->filePath(), QDir::current().absoluteFilePath("relative-out.wav"));
}

TEST_F(FakeDeviceEnumeratorTest, IdentifiersOfOtherBackendsOrUnlistedFilesOpenNothing)
{
    list({dir.filePath("out.wav")});
    EXPECT_EQ(enumerator.createDevice("Audio::Default"), nullptr);
    EXPECT_EQ(enumerator.createDevice("Audio::fake::tofile - out.wav"), nullptr);
    EXPECT_EQ(enumerator.createDevice("Audio::Fake::ToFile - gone.wav"), nullptr);
    EXPECT_EQ(enumerator.createDevice("Audio::Fake::ToFile - "), nullptr);
}

} // namespace fakeDeviceTest
