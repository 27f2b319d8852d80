// The file output on a disk that fills, both ways (varnel::test::FullDisk:
// a small file system of the test's own, "No space left on device", and
// the file-size limit, "File too large"): the write that fails ends the
// recording at once, the device names the file and the reason for the host
// to tell, and the file is a WAV whose header matches its data at every
// moment another program could read it, or no file at all.
#include "qelDeviceManager/FakeToFile/FakeAudioToFileDevice.h"
#include "qelDeviceManager/FakeToFile/FakeDevicePacer.h"
#include "qelDeviceManagerTestSupport/FakeDeviceRun.h"

#include "TestSupport/SmallFileSystem.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace fakeDeviceFullDiskTest {

using namespace deviceTestSupport;
using PausePoint = FakeAudioToFileDevice::PausePoint;
using varnel::test::FullDisk;
using varnel::test::FullDiskWay;

// The float file's layout: the frames from byte 58, 4096 bytes a block of
// the default 512 frames.
constexpr int kFrameCountAt = 46;
constexpr int kDataSizeAt = 54;
constexpr int kFramesAt = 58;
constexpr int kBlockBytes = 4096;
constexpr int kBlockFrames = 512;

/// Polls `done` (at most 20 s, the machine may be busy); answers it.
bool within(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

/// What another program reading the file now finds wrong with its header:
/// empty when the RIFF size, the data size and the frame count all describe
/// a prefix of the bytes in the file, and the file holds no byte past the
/// data the header describes once `whole` (the keeper caught up).
std::string headerFault(const QByteArray& bytes, bool whole)
{
    if (bytes.size() < kFramesAt)
        return "only " + std::to_string(bytes.size()) + " bytes";
    const uint32_t riff = le32At(bytes, 4);
    const uint32_t data = le32At(bytes, kDataSizeAt);
    const uint32_t frames = le32At(bytes, kFrameCountAt);
    if (riff != data + kFramesAt - 8)
        return "RIFF size " + std::to_string(riff) + " for data " + std::to_string(data);
    if (frames * 8 != data)
        return "frame count " + std::to_string(frames) + " for data " + std::to_string(data);
    if (int64_t(data) > bytes.size() - kFramesAt)
        return "data size " + std::to_string(data) + " past the " + std::to_string(bytes.size()) + " bytes";
    if (whole && int64_t(data) != bytes.size() - kFramesAt)
        return "data size " + std::to_string(data) + " short of the " + std::to_string(bytes.size()) + " bytes";
    return std::string();
}

class FakeAudioToFileFullDiskTest : public ::testing::TestWithParam<FullDiskWay>
{
protected:
    void SetUp() override
    {
        if (!disk.isValid())
            GTEST_SKIP() << disk.whyNot().toStdString();
        path = disk.filePath("out.wav");
        device = new FakeAudioToFileDevice(nullptr, path);
        auto gate = std::make_unique<GatedPacer>();
        pacer = gate.get();
        ASSERT_TRUE(device->setPacer(std::move(gate)));
    }
    void TearDown() override
    {
        // Whatever a failed test left held goes on, and the hooks, which
        // use the gates below, go only once the threads are joined.
        releaseWriter.open();
        releaseKeeper.open();
        if (!device)
            return;
        device->stop();
        device->pausePoints().set(nullptr);
    }
    /// The message's end for a write the disk refused.
    std::string refused(const char* then) const { return ": " + disk.reason().toStdString() + ". " + then; }

    QByteArray bytes() const { return fileBytes(path); }

    // The gates the tests' hooks hold the threads at: members, so that they
    // outlive every pass of a hook.
    Gate writerHolds;
    Gate releaseWriter;
    Gate keeperHolds;
    Gate releaseKeeper;
    std::atomic<bool> keeperArmed{false};
    std::atomic<bool> keeperHeld{false};

    FullDisk disk{GetParam()};
    QString path;
    BlockCountingCallback callback{0.25f};
    qel::refptr<FakeAudioToFileDevice> device;
    GatedPacer* pacer = nullptr;
};

// Room for three blocks and part of a fourth (16 KiB: whole blocks of any
// disk that keeps files in 4 KiB blocks). The fourth block's write fails:
// the part of it that reached the file is cut off again, the failure names
// the file and the reason once, the device plays on without writing (the
// song goes on), and the file is a complete WAV of the three blocks, while
// the device runs and after it stopped.
TEST_P(FakeAudioToFileFullDiskTest, AFullDiskEndsTheRecordingAtOnceSaysWhyAndLeavesAWavOfWhatFitted)
{
    const int kept = 3;
    std::string failure;
    {
        const auto full = disk.fill(4 * kBlockBytes);
        ASSERT_TRUE(full);
        ASSERT_TRUE(device->start(&callback));
        pacer->grant(8);
        EXPECT_TRUE(within([&] {
            failure += device->takeFailure();
            return !failure.empty();
        })) << "the failed write is told while the device runs";
        EXPECT_TRUE(within([&] { return callback.blocks() == 8; })) << "the engine is paced on: the song plays on";
        // The header catches up with the blocks in the file, and the file
        // holds nothing past them.
        EXPECT_TRUE(within([&] { return headerFault(bytes(), true).empty(); })) << headerFault(bytes(), true);
        EXPECT_EQ(bytes().size(), kFramesAt + kept * kBlockBytes);
        EXPECT_EQ(soxInfo("-s", path), QString::number(kept * kBlockFrames)) << "as another program reads it";
        device->stop();
    }
    EXPECT_EQ(failure, "The file output could not write " + path.toStdString() + refused("The recording ended there."));
    EXPECT_EQ(device->takeFailure(), "") << "told once";
    const QByteArray after = bytes();
    EXPECT_EQ(headerFault(after, true), "");
    EXPECT_EQ(after.size(), kFramesAt + kept * kBlockBytes);
    EXPECT_EQ(soxInfo("-s", path), QString::number(kept * kBlockFrames));
    EXPECT_EQ(soxWarnings(path), QString());
    const std::vector<float> samples = soxSamples(path);
    ASSERT_EQ(samples.size(), size_t(2 * kept * kBlockFrames));
    EXPECT_EQ(samples.front(), 0.25f);
    EXPECT_EQ(samples.back(), -0.25f);
}

// The writer is held just after the failed write, before it tells: the
// file another program reads then is already whole (the part of the block
// cut off), and the keeper, holding a count it took before the failure,
// writes it late without ever claiming more than the file holds.
TEST_P(FakeAudioToFileFullDiskTest, AroundAFailedWriteTheHeaderNeverClaimsMoreThanTheFileHolds)
{
    device->pausePoints().set([this](PausePoint point) {
        if (point == PausePoint::WriteFailed) {
            writerHolds.open();
            EXPECT_TRUE(releaseWriter.wait()) << "the writer was never let go";
        } else if (point == PausePoint::SizesTaken && keeperArmed && !keeperHeld.exchange(true)) {
            keeperHolds.open();
            EXPECT_TRUE(releaseKeeper.wait()) << "the keeper was never let go";
        }
    });
    {
        // Room for two blocks and part of a third.
        const auto full = disk.fill(3 * kBlockBytes);
        ASSERT_TRUE(full);
        ASSERT_TRUE(device->start(&callback));
        // One block in the file, the keeper holding the count it took.
        pacer->grant(1);
        keeperArmed = true;
        // A failed wait returns with the threads let go by TearDown.
        ASSERT_TRUE(keeperHolds.wait()) << "the keeper never took a count";
        pacer->grant(4);
        ASSERT_TRUE(writerHolds.wait()) << "no write failed";
        const QByteArray held = bytes();
        EXPECT_EQ(held.size(), kFramesAt + 2 * kBlockBytes) << "the part of the third block is cut off at once";
        EXPECT_EQ(headerFault(held, false), "");
        releaseKeeper.open();
        releaseWriter.open();
        EXPECT_TRUE(within([&] { return headerFault(bytes(), true).empty(); })) << headerFault(bytes(), true);
        EXPECT_NE(device->takeFailure(), "");
        device->stop();
    }
    EXPECT_EQ(headerFault(bytes(), true), "");
    EXPECT_EQ(soxInfo("-s", path), QString::number(2 * kBlockFrames));
}

// Before the keeper's first update another program finds a WAV whose
// header is that of the empty file, not a RIFF size of "____".
TEST_P(FakeAudioToFileFullDiskTest, TheHeaderIsCompleteBeforeTheKeepersFirstUpdate)
{
    device->pausePoints().set([this](PausePoint point) {
        if (point == PausePoint::SizesTaken && !keeperHeld.exchange(true)) {
            keeperHolds.open();
            EXPECT_TRUE(releaseKeeper.wait()) << "the keeper was never let go";
        }
    });
    ASSERT_TRUE(device->start(&callback));
    pacer->grant(2);
    const bool keeperStopped = keeperHolds.wait();
    const bool blocksIn = within([&] { return bytes().size() == kFramesAt + 2 * kBlockBytes; });
    const QByteArray early = bytes();
    releaseKeeper.open();
    ASSERT_TRUE(keeperStopped);
    ASSERT_TRUE(blocksIn) << early.size() << " bytes";
    EXPECT_EQ(le32At(early, 4), uint32_t(kFramesAt - 8)) << "the RIFF size of the empty file";
    EXPECT_EQ(le32At(early, kDataSizeAt), 0u);
    EXPECT_EQ(le32At(early, kFrameCountAt), 0u);
    EXPECT_EQ(headerFault(early, false), "");
}

// A disk without room for the header (a part of it for each file, no
// block at all on the small disk): no file is left, and the failure says
// so.
TEST_P(FakeAudioToFileFullDiskTest, AHeaderThatCannotBeWrittenLeavesNoFileAndIsTold)
{
    std::string failure;
    {
        const auto full = disk.fill(20);
        ASSERT_TRUE(full);
        ASSERT_TRUE(device->start(&callback));
        pacer->grant(2);
        EXPECT_TRUE(within([&] {
            failure += device->takeFailure();
            return !failure.empty();
        }));
        device->stop();
    }
    EXPECT_EQ(failure, "The file output could not open " + path.toStdString() + refused("Nothing was recorded."));
    EXPECT_FALSE(QFile::exists(path)) << bytes().size() << " bytes left";
}

INSTANTIATE_TEST_SUITE_P(Ways, FakeAudioToFileFullDiskTest,
                         ::testing::Values(FullDiskWay::FileSizeLimit, FullDiskWay::NoSpace),
                         [](const auto& info) { return std::string(FullDisk::nameOf(info.param)); });

} // namespace fakeDeviceFullDiskTest
