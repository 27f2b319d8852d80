// The bounce device: a song renders to a WAV file of exactly its loop plus
// its decay, sample for sample what a block-by-block render of the same
// song gives; abort, refused starts, write failures, the decay cap, and the
// hand-over of the engine from a sound-card thread to the bounce thread.

#include "VEXAPlaybackTest/BounceRig.h"

#include "TestSupport/JoinedThread.h"
#include "TestSupport/SmallFileSystem.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/WorkFile.h"

#include <QFile>
#include <QScopeGuard>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>
#include <vector>

namespace bouncedevicetest {

using namespace bouncetest;

/// Two instruments whose notes have died away before the loop ends. No note
/// starts on the loop's first beat: the conductor's position accumulates
/// per block in floating point and can place the next loop's first beat a
/// frame before the loop end.
void quietEndingSong(SongEngine& engine)
{
    engine.selectSong(4.0);
    engine.addInstrument("Ch1", "Piano", {bounceNote(0.25, 1.0, 60), bounceNote(2.0, 2.5, 67)});
    engine.addInstrument("Ch2", "Bass", {bounceNote(1.0, 2.0, 40)});
}

/// The last note is held to the loop end and rings on after the stop.
void ringingSong(SongEngine& engine, float releaseSeconds)
{
    engine.selectSong(4.0);
    engine.addInstrument("Ch1", "Pad", {bounceNote(0.25, 1.0, 60), bounceNote(3.0, 4.0, 64)}, 0, releaseSeconds);
}

/// The same song previewed and rendered block by block through a sound card.
Audio renderBlocks(void (*build)(SongEngine&), int blocks)
{
    SongEngine engine;
    build(engine);
    engine.cardInIdle = false;
    engine.arranger->setClipPreview(engine.song.get(), true);
    engine.conductor->requestPrepare();
    Audio audio;
    for (int b = 0; b < blocks; ++b) {
        engine.cardBlock();
        audio.left.insert(audio.left.end(), engine.cardOut[0].begin(), engine.cardOut[0].end());
        audio.right.insert(audio.right.end(), engine.cardOut[1].begin(), engine.cardOut[1].end());
        engine.idle();
    }
    return audio;
}

/// A device on the engine, writing 32-bit float into `path`.
qel::refptr<BounceDevice> floatDevice(SongEngine& engine, const QString& path)
{
    qel::refptr<BounceDevice> device = engine.makeDevice();
    engine.gate = &device->engineGate();
    EXPECT_TRUE(device->setFileFormat("wav"));
    EXPECT_TRUE(device->setQuality(BounceDevice::Float32));
    EXPECT_TRUE(device->setOutputFile(path));
    return device;
}

/// What the controller's idle work does at a bounce's start: the preview,
/// a prepare, the device.
bool startBounce(SongEngine& engine, BounceDevice& device)
{
    qobject_cast<TwoStateTranslator*>(engine.arrangerStandIn->preview->translator())->setState(true);
    engine.conductor->requestPrepare();
    return device.start();
}

/// Waits (at most ten seconds) until the loop is done, then stops: the
/// decay renders to its end meanwhile.
void finishBounce(SongEngine& engine, BounceDevice& device)
{
    for (int i = 0; i < 10000 && device.isRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    device.stop();
    engine.idle();
}

TEST(BounceDevice, ALoopWhoseNotesHaveEndedIsExactlyTheLoopAndEqualsABlockRender)
{
    varnel::test::TempDir dir;
    const QString path = dir.filePath("song.wav");
    SongEngine engine;
    quietEndingSong(engine);
    qel::refptr<BounceDevice> device = floatDevice(engine, path);
    ASSERT_TRUE(startBounce(engine, *device));
    finishBounce(engine, *device);

    EXPECT_EQ(soxFrames(path), kLoopFrames) << "sox reads the file, and it holds the loop's frames exactly";
    const Audio bounced = readWav(path);
    ASSERT_EQ(bounced.frames(), kLoopFrames);
    const Audio reference = renderBlocks(quietEndingSong, kLoopFrames / kBlock + 2);
    int differences = 0;
    float loudest = 0.0f;
    for (int f = 0; f < kLoopFrames; ++f) {
        differences += bounced.left[size_t(f)] != reference.left[size_t(f)];
        differences += bounced.right[size_t(f)] != reference.right[size_t(f)];
        loudest = std::max(loudest, std::abs(bounced.left[size_t(f)]));
    }
    EXPECT_EQ(differences, 0) << "every sample equals the block-by-block render";
    EXPECT_GT(loudest, 0.1f) << "the song was heard";
    EXPECT_EQ(engine.arrangerStandIn->stopAllCalls.load(), 1) << "every clip stopped at the loop end";
}

TEST(BounceDevice, ARingingNoteAddsItsDecayUntilSilence)
{
    varnel::test::TempDir dir;
    const QString path = dir.filePath("ring.wav");
    SongEngine engine;
    ringingSong(engine, 0.05f);
    qel::refptr<BounceDevice> device = floatDevice(engine, path);
    ASSERT_TRUE(startBounce(engine, *device));
    finishBounce(engine, *device);

    const Audio bounced = readWav(path);
    // A release of 0.05 s takes about 0.8 s to fall below the silence level.
    EXPECT_GT(bounced.frames(), kLoopFrames + kBlock);
    EXPECT_LT(bounced.frames(), kLoopFrames + 2 * kRate);
    EXPECT_EQ((bounced.frames() - kLoopFrames) % kBlock, (kBlock - kLoopFrames % kBlock) % kBlock)
        << "whole blocks follow the block that holds the loop end";
    const Audio reference = renderBlocks([](SongEngine& e) { ringingSong(e, 0.05f); }, kLoopFrames / kBlock);
    int differences = 0;
    for (int f = 0; f < reference.frames(); ++f)
        differences += bounced.left[size_t(f)] != reference.left[size_t(f)];
    EXPECT_EQ(differences, 0) << "the loop's blocks equal the block-by-block render";
    EXPECT_GT(std::abs(bounced.left[size_t(kLoopFrames + 10)]), 1e-4f) << "the note rings on after the loop end";
}

TEST(BounceDevice, ADecayThatNeverEndsIsCut)
{
    varnel::test::TempDir dir;
    const QString path = dir.filePath("drone.wav");
    SongEngine engine;
    engine.selectSong(4.0);
    // A release of an hour: practically a drone.
    engine.addInstrument("Ch1", "Drone", {bounceNote(3.0, 4.0, 60)}, 0, 3600.0f);
    qel::refptr<BounceDevice> device = floatDevice(engine, path);
    ASSERT_TRUE(device->setSampleRate(22050));
    ASSERT_TRUE(startBounce(engine, *device));
    finishBounce(engine, *device);
    const int loopFrames = kLoopFrames / 2;
    EXPECT_EQ(soxFrames(path), loopFrames + long(BounceDevice::MaxDecaySeconds * 22050));
}

// An abort mid-way leaves the name as it was: nothing where there was
// nothing, the file the user chose to replace byte for byte. While the file
// is written it lies beside its name, which holds the old file all along.
TEST(BounceDevice, AbortMidWayLeavesTheNameAsItWas)
{
    for (const bool replacing : {false, true}) {
        SCOPED_TRACE(replacing ? "over an old file" : "a new file");
        varnel::test::TempDir dir;
        const QByteArray old = "the user's earlier mix";
        const QString path = replacing ? dir.writeFile("aborted.wav", old) : dir.filePath("aborted.wav");
        const auto held = [&path] {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string("(nothing)");
        };
        const std::string before = held();
        SongEngine engine;
        quietEndingSong(engine);
        qel::refptr<BounceDevice> device = floatDevice(engine, path);
        engine.client.pause.armAt(device.get(), 20);
        ASSERT_TRUE(startBounce(engine, *device));
        ASSERT_TRUE(engine.client.pause.waitUntilPaused());
        EXPECT_FALSE(varnel::test::workFileBeside(path).isEmpty()) << "the file is being written beside its name";
        EXPECT_EQ(held(), before) << "something of the new file stands under the name";
        EXPECT_FALSE(device->setFileFormat("wav")) << "the writer in use stays";
        EXPECT_FALSE(device->setOutputFile(dir.filePath("other.wav"))) << "the file in use stays";
        // abort ends the bounce, then waits for the block in progress, which
        // the pause holds: the block goes on only once the end is in.
        bool resumedAtJoin = false;
        device->pausePoints().set([&](BounceDevice::PausePoint point) {
            if (point == BounceDevice::PausePoint::Joining && !resumedAtJoin) {
                resumedAtJoin = true;
                engine.client.pause.resume();
            }
        });
        const auto unhook = qScopeGuard([&] {
            engine.client.pause.resume();
            device->pausePoints().set(nullptr);
        });
        device->abort();
        EXPECT_TRUE(resumedAtJoin) << "abort never waited for the bounce thread";
        EXPECT_EQ(held(), before) << "the name is not as it was";
        EXPECT_TRUE(varnel::test::workFilesBeside(path).isEmpty()) << "the work file stays";
        EXPECT_FALSE(device->isRunning());
        EXPECT_EQ(engine.client.bounceBlocks.load(), 21) << "the block in progress ended the bounce";
    }
}

TEST(BounceDevice, RefusesToStartWithoutALoopToRender)
{
    varnel::test::TempDir dir;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (double length : {0.0, -4.0, nan}) {
        SongEngine engine;
        quietEndingSong(engine);
        qobject_cast<DoubleTranslator*>(engine.arrangerStandIn->loopLength->translator())->setValue(length);
        const QString path = dir.filePath(QString("refused%1.wav").arg(length));
        qel::refptr<BounceDevice> device = floatDevice(engine, path);
        EXPECT_FALSE(device->start()) << "loop length " << length;
        EXPECT_FALSE(device->isRunning());
        EXPECT_FALSE(QFile::exists(path));
    }
    SongEngine engine;
    quietEndingSong(engine);
    qobject_cast<StringTranslator*>(engine.arrangerStandIn->selectedClip->translator())->setString("NoSuchClip");
    qel::refptr<BounceDevice> device = floatDevice(engine, dir.filePath("missing.wav"));
    EXPECT_FALSE(device->start()) << "a clip without a loop length";
}

TEST(BounceDevice, AFileThatCannotBeOpenedLeavesTheDeviceReady)
{
    varnel::test::TempDir dir;
    SongEngine engine;
    quietEndingSong(engine);
    qel::refptr<BounceDevice> device = floatDevice(engine, dir.filePath("no/such/folder/x.wav"));
    EXPECT_FALSE(device->start());
    EXPECT_FALSE(device->isRunning()) << "a failed open does not leave the device running";
    EXPECT_EQ(device->engineGate().owner(), nullptr);
    ASSERT_TRUE(device->setOutputFile(dir.filePath("ok.wav")));
    EXPECT_TRUE(device->start()) << "the next start is not refused";
    finishBounce(engine, *device);
}

class BounceDeviceOnAFullDisk : public ::testing::TestWithParam<varnel::test::FullDiskWay>
{
};

// Both ways a disk fills: a small file system of the test's own and the
// file-size limit.
TEST_P(BounceDeviceOnAFullDisk, AFailedWriteFiresAbortBouncingAndKeepsWhy)
{
    varnel::test::FullDisk disk(GetParam());
    if (!disk.isValid())
        GTEST_SKIP() << disk.whyNot().toStdString();
    const QString path = disk.filePath("full.wav");
    SongEngine engine;
    quietEndingSong(engine);
    qel::refptr<Property> abortBouncing = engine.map->getProperty("/Client/BounceController/AbortBouncing");
    abortBouncing->setState(ActionTriggerTranslator::createInitialState(false, false, "", "Abort Bouncing"), true);
    qel::refptr<BounceDevice> device = floatDevice(engine, path);
    {
        const auto full = disk.fill(64 * 1024);
        ASSERT_TRUE(full);
        ASSERT_TRUE(startBounce(engine, *device));
        for (int i = 0; i < 10000 && device->isRunning(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            engine.map->processIdle();
            if (qobject_cast<TwoStateTranslator*>(abortBouncing->translator())->state())
                break;
        }
        device->abort();
    }
    engine.map->processIdle();
    EXPECT_TRUE(qobject_cast<TwoStateTranslator*>(abortBouncing->translator())->state())
        << "the bounce thread asked for the abort through the state map";
    EXPECT_EQ(device->failure(), path + ": " + disk.reason());
    EXPECT_FALSE(QFile::exists(path));
}

INSTANTIATE_TEST_SUITE_P(Ways, BounceDeviceOnAFullDisk,
                         ::testing::Values(varnel::test::FullDiskWay::FileSizeLimit,
                                           varnel::test::FullDiskWay::NoSpace),
                         [](const auto& info) { return std::string(varnel::test::FullDisk::nameOf(info.param)); });

TEST(BounceDevice, SettersAnswerAsTheDeviceLayerExpects)
{
    SongEngine engine;
    qel::refptr<BounceDevice> device = engine.makeDevice();
    EXPECT_FALSE(device->setOutputFile("/tmp/x.WAV")) << "upper-case extension";
    EXPECT_TRUE(device->setOutputFile("/tmp/x.wav"));
    EXPECT_FALSE(device->setFileFormat("mp3"));
    EXPECT_FALSE(device->start()) << "no format yet, so no writer";
    EXPECT_TRUE(device->setFileFormat("wav"));
    EXPECT_FALSE(device->setQuality(3));
    EXPECT_TRUE(device->setQuality(2));
    EXPECT_FALSE(device->setSampleRate(44000));
    EXPECT_TRUE(device->setSampleRate(48000));
    EXPECT_TRUE(device->setBufferSize(kBlock));
    EXPECT_FALSE(device->setBufferSize(512));
    EXPECT_EQ(device->bufferSizes(), std::vector<int>{kBlock});
    EXPECT_FALSE(device->start(nullptr)) << "never started as a sound card";
}

// -- The engine hand-over ---------------------------------------------------------

TEST(BounceDevice, AClaimWaitsForASoundCardBlockInProgressAndThenTurnsTheCardAway)
{
    varnel::test::TempDir dir;
    const QString path = dir.filePath("handover.wav");
    SongEngine engine;
    quietEndingSong(engine);
    qel::refptr<BounceDevice> device = floatDevice(engine, path);
    std::atomic<int> waits{0};
    std::atomic<bool> resumed{false};
    device->engineGate().pausePoints().set([&](EngineGate::PausePoint) {
        // The first wait step: the sound card is still inside its block.
        if (waits.fetch_add(1) == 0) {
            engine.client.pause.resume();
            resumed.store(true);
        }
    });

    // A sound-card thread that renders blocks until told to stop; its third
    // block stays inside the engine until the gate's first wait step.
    std::atomic<bool> stopCard{false};
    engine.client.pause.armAt(engine.card.get(), 2);
    const auto letGo = [&] {
        stopCard.store(true);
        engine.client.pause.resume();
    };
    varnel::test::JoinedThread card(letGo, [&] {
        std::vector<float> out[2] = {std::vector<float>(kBlock), std::vector<float>(kBlock)};
        float* outputs[2] = {out[0].data(), out[1].data()};
        while (!stopCard.load()) {
            engine.client.process(engine.card.get(), 0, nullptr, 2, outputs, kBlock);
            std::this_thread::yield();
        }
    });
    ASSERT_TRUE(engine.client.pause.waitUntilPaused());
    // As the controller does: the engine first, then the clip's cue.
    ASSERT_TRUE(device->engineGate().claim(device.get()));
    EXPECT_TRUE(resumed.load()) << "the claim waited for the card's block";
    ASSERT_TRUE(startBounce(engine, *device));
    finishBounce(engine, *device);
    stopCard.store(true);
    card.join();

    EXPECT_EQ(engine.client.mostInside.load(), 1) << "never two threads in the engine";
    EXPECT_EQ(engine.client.intruders.load(), 0) << "no card block ran while the bounce held the engine";
    EXPECT_GT(engine.client.turnedAway.load(), 0) << "the card kept calling and was turned away";
    EXPECT_EQ(device->engineGate().owner(), device.get()) << "the claimer releases the gate";
    device->engineGate().release();
    EXPECT_EQ(soxFrames(path), kLoopFrames) << "the whole loop, none of it on the card";
}

} // namespace bouncedevicetest
