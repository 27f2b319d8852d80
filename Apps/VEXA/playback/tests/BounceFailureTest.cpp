// How a bounce and an export by instrument end when they cannot go on: a
// write that fails on a disk that fills ends them at once with the file and
// the reason, leaving no file, and no stems folder by the time the user
// reads why (also when the song's stop at the loop end comes before the
// abort); Abort always ends them and tells which file it cut short; an
// export never touches the user's Mute and Solo, which a session saves. The
// disk fills both ways (varnel::test::FullDisk): a small file system of the
// test's own ("No space left on device") and the file-size limit ("File
// too large"). The test thread is the GUI thread; the client's idle work
// runs on every wait step.

#include "VEXAPlaybackTest/BounceRig.h"

#include "Bouncing/BounceFiles.h"

#include "TestSupport/Gate.h"
#include "TestSupport/SmallFileSystem.h"
#include "TestSupport/TempDir.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace bouncefailuretest {

using namespace bouncetest;
using varnel::test::FullDisk;
using varnel::test::FullDiskWay;

/// Answers the dialogs with what the test chose and keeps what is told,
/// with what the folder `watched` held at that moment.
class Answers : public BouncePresenter
{
public:
    QString askOutputFile(const QString&, const QString&, const QString&) override { return file; }
    QString askOutputDirectory(const QString&, const QString&) override
    {
        if (whileAskingFolder)
            whileAskingFolder();
        return folder;
    }
    void tell(const QString& message) override
    {
        told << message;
        if (!watched.isEmpty())
            leftWhenTold << QDir(watched).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).join(", ");
    }
    QString file;
    QString folder;
    std::function<void()> whileAskingFolder;
    QStringList told;
    QString watched;
    QStringList leftWhenTold;
};

/// A song of three channels (two pianos and one without an instrument)
/// with the controller, its dialogs answered.
struct FailureRig : ControllerDriver<Answers>
{
    explicit FailureRig(double songBeats = 4.0) : ControllerDriver<Answers>(songBeats) { threeChannels(engine); }
    /// The display name of the instrument on `channel`.
    void rename(const char* channel, const QString& name)
    {
        const std::string path = std::string("/Client/Instruments/Instrument-") + channel + "/DisplayName";
        qobject_cast<StringTranslator*>(engine.map->getProperty(path.c_str())->translator())->setString(name);
    }
};

/// The client's idle timer while an export runs its own event loop, with a
/// watchdog: an export still running after 20 s is a failure, and is ended
/// by force so that the test ends and releases what it holds.
struct ExportTimer
{
    explicit ExportTimer(FailureRig& rig) : m_rig(rig)
    {
        timer.setInterval(1);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            m_rig.engine.idle();
            if (onTick)
                onTick();
            if (std::chrono::steady_clock::now() > m_deadline && m_rig.on("IsBouncing")) {
                ADD_FAILURE() << "the export did not end";
                m_rig.device().abort();
                m_rig.set("IsBouncing", false);
            }
        });
        timer.start();
    }
    QTimer timer;
    std::function<void()> onTick;

private:
    FailureRig& m_rig;
    const std::chrono::steady_clock::time_point m_deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
};

/// Counts the changes of the properties it observes.
struct ChangeCounter : Property::Observer
{
    void stateChanged(Property*) override { ++changes; }
    int changes = 0;
};

/// The tests of a disk that fills, once for each way it fills.
class BounceOnAFullDisk : public ::testing::TestWithParam<FullDiskWay>
{
protected:
    void SetUp() override
    {
        if (!disk.isValid())
            GTEST_SKIP() << disk.whyNot().toStdString();
    }
    FullDisk disk{GetParam()};
};

// Room for the info file and a part of the first file: the write that
// fails ends the bounce at once, whatever the transport does (the bounce
// thread that stopped renders no block that would stop the song), says
// which file and why, and leaves no file; an export leaves no stems folder,
// already when the user is told. The first instrument's name holds a place
// marker of the message ("%3"): it reads as the user wrote it.
TEST_P(BounceOnAFullDisk, AWriteThatFailsEndsTheBounceAtOnceSaysWhyAndLeavesNoFile)
{
    for (const bool stems : {false, true}) {
        SCOPED_TRACE(stems ? "stems" : "the song");
        FailureRig rig;
        rig.rename("Ch1", "Bass %3");
        const QString parent = disk.filePath(stems ? "stems" : "song");
        ASSERT_TRUE(QDir().mkpath(parent));
        rig.presenter.file = parent + "/song.wav";
        rig.presenter.folder = parent;
        rig.presenter.watched = parent;
        {
            const auto full = disk.fill(64 * 1024);
            ASSERT_TRUE(full);
            if (stems) {
                ExportTimer idle(rig);
                rig.set("StartExportSongByInstrument", true);
            } else {
                rig.set("StartBouncingSong", true);
                EXPECT_TRUE(rig.idleUntil([&] { return rig.on("IsBouncing") || rig.on("BouncingWasAborted"); }));
                if (!rig.idleUntil([&] { return !rig.on("IsBouncing"); })) {
                    ADD_FAILURE() << "the bounce did not end";
                    rig.device().abort();
                }
            }
        }
        EXPECT_FALSE(rig.on("IsBouncing"));
        EXPECT_FALSE(rig.on("IsExportingByInstrument"));
        EXPECT_TRUE(rig.on("BouncingWasAborted"));
        ASSERT_EQ(rig.presenter.told.size(), 1) << rig.presenter.told.join("\n").toStdString();
        const QString told = rig.presenter.told[0];
        if (stems) {
            EXPECT_TRUE(told.startsWith("Export failed: Bass %3 1 could not be written: " + parent + "/"))
                << told.toStdString();
            EXPECT_TRUE(told.endsWith(".wav: " + disk.reason() + ". Nothing was exported.")) << told.toStdString();
        } else {
            EXPECT_EQ(told, "Bouncing failed: " + parent + "/song.wav: " + disk.reason() + ". Nothing was exported.");
        }
        EXPECT_EQ(rig.presenter.leftWhenTold.join(" | ").toStdString(), "") << "a file or folder is left as the user reads why";
        EXPECT_TRUE(QDir(parent).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty())
            << QDir(parent).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).join(", ").toStdString();
    }
}

/// Holds the bounce thread of `device` at its failed write (`failed` opens)
/// until the end of the bounce is about to join it (`released` opens then);
/// `heldAtJoin` says whether it was still held at that moment.
void holdFailedWriteUntilJoined(BounceDevice& device, varnel::test::Gate& failed, varnel::test::Gate& released,
                                bool& heldAtJoin)
{
    device.pausePoints().set([&failed, &released, &heldAtJoin](BounceDevice::PausePoint point) {
        if (point == BounceDevice::PausePoint::WriteFailed) {
            failed.open();
            EXPECT_TRUE(released.wait()) << "the bounce thread was never let go";
        } else if (point == BounceDevice::PausePoint::Joining) {
            heldAtJoin = failed.isOpen() && !released.isOpen();
            released.open();
        }
    });
}

// The bounce thread is held just after its write failed, before it asks
// for the abort. The user's Abort arrives meanwhile, and the GUI thread
// ends the bounce; only once it is about to join the held thread does it
// let it go, so the thread's own abort comes after the end every time: one
// end, one message, the reason the bounce thread kept, no file, and the
// late abort finds nothing to end.
TEST_P(BounceOnAFullDisk, TheUsersAbortMeetingAFailedWriteEndsTheBounceOnceWithTheReason)
{
    FailureRig rig;
    const QString file = disk.filePath("song.wav");
    rig.presenter.file = file;
    varnel::test::Gate failed, released;
    bool heldAtJoin = false;
    holdFailedWriteUntilJoined(rig.device(), failed, released, heldAtJoin);
    // However the test leaves: the thread let go and joined, then the hook
    // it runs removed.
    const auto letGo = qScopeGuard([&] {
        released.open();
        rig.device().abort();
        rig.device().pausePoints().set(nullptr);
    });
    ChangeCounter aborts;
    rig.property("AbortBouncing")->addObserver(&aborts, false);
    const auto unobserve = qScopeGuard([&] { rig.property("AbortBouncing")->removeObserver(&aborts); });
    {
        const auto full = disk.fill(64 * 1024);
        ASSERT_TRUE(full);
        rig.set("StartBouncingSong", true);
        ASSERT_TRUE(rig.idleUntil([&] { return failed.isOpen(); })) << "no write failed";
        rig.set("AbortBouncing", true);
        ASSERT_TRUE(rig.idleUntil([&] { return !rig.on("IsBouncing"); })) << "the abort did not end the bounce";
        // The user's abort on and off, then the thread's.
        ASSERT_TRUE(rig.idleUntil([&] { return aborts.changes == 4; })) << aborts.changes << " changes";
    }
    EXPECT_TRUE(heldAtJoin) << "the thread was let go before the end of the bounce joined it";
    EXPECT_FALSE(rig.on("IsBouncing"));
    EXPECT_FALSE(rig.on("AbortBouncing"));
    EXPECT_EQ(rig.presenter.told, QStringList{"Bouncing failed: " + file + ": " + disk.reason() + ". Nothing was exported."});
    EXPECT_FALSE(QFile::exists(file));
}

// The write of the loop's last block fails (the disk fills one byte before
// the whole file): the bounce thread asked for the song's normal stop just
// before, and is held after the failed write, before it asks for the
// abort, while the GUI thread takes that stop and ends the bounce by it;
// the thread is let go only once that end is about to join it. The stop
// ends it as the abort would: one message with the file and the reason, no
// file left; the abort that arrives after finds nothing to end.
TEST_P(BounceOnAFullDisk, TheSongsStopBeforeTheAbortOfAFailedWriteLeavesNoFileAndTellsWhy)
{
    // A file system keeps a file in whole blocks, and the last write must
    // need one of its own to be refused: a 4 KiB block is one block of 1024
    // 16-bit stereo frames, whose writes start 44 bytes (the header) into a
    // disk block; a loop whose last block holds 1016 frames spills into the
    // next disk block.
    constexpr int kFrames = 86 * kBlock + 1016;
    if (GetParam() == FullDiskWay::NoSpace && varnel::test::SmallFileSystem::blockSize() != 4096)
        GTEST_SKIP() << "the loop is laid out for disk blocks of 4 KiB";
    FailureRig rig(double(kFrames) / (kRate / 2));
    // The size of the whole file, from a bounce that could write it.
    rig.presenter.file = disk.filePath("whole.wav");
    rig.set("StartBouncingSong", true);
    ASSERT_TRUE(rig.idleUntil([&] { return rig.on("IsBouncing"); }));
    ASSERT_TRUE(rig.idleUntil([&] { return !rig.on("IsBouncing"); }));
    const qint64 whole = QFileInfo(disk.filePath("whole.wav")).size();
    ASSERT_EQ(readWav(disk.filePath("whole.wav")).frames(), kFrames);
    ASSERT_TRUE(QFile::remove(disk.filePath("whole.wav")));

    varnel::test::Gate failed, released;
    bool heldAtJoin = false;
    holdFailedWriteUntilJoined(rig.device(), failed, released, heldAtJoin);
    const auto letGo = qScopeGuard([&] {
        released.open();
        rig.engine.client.pause.resume();
        rig.device().abort();
        rig.device().pausePoints().set(nullptr);
    });
    const QString file = disk.filePath("song.wav");
    rig.presenter.file = file;
    bool stoppedFirst = false;
    {
        const auto full = disk.fill(whole - 1);
        ASSERT_TRUE(full);
        // The bounce thread is held on its first block while the idle work
        // starts the device; from then on no idle work until the failed
        // write holds it: the stop it fires waits in the state map. (Idle
        // work after the thread ran on would take that stop and end the
        // bounce by joining the thread held at the failed write.)
        rig.engine.client.pause.armAt(&rig.device(), 0);
        rig.set("StartBouncingSong", true);
        ASSERT_TRUE(rig.idleUntil([&] { return rig.engine.client.pause.paused() || rig.on("BouncingWasAborted"); }));
        ASSERT_TRUE(rig.engine.client.pause.paused()) << "the bounce did not start";
        rig.engine.client.pause.resume();
        ASSERT_TRUE(failed.wait()) << "the last block's write did not fail";
        // The stop is taken; the abort is not asked for yet.
        rig.engine.map->processIdle();
        stoppedFirst = !rig.on("StopBouncing") && !rig.on("AbortBouncing") && rig.on("IsBouncing")
            && !rig.engine.conductor->isPlaying();
        // The controller's idle work alone: it ends the bounce by the stop,
        // and only then lets the thread ask for the abort.
        rig.engine.controller->idle();
        EXPECT_TRUE(rig.idleUntil([&] { return !rig.on("IsBouncing") && !rig.on("AbortBouncing"); }));
    }
    EXPECT_TRUE(stoppedFirst) << "the stop was not what ended the bounce";
    EXPECT_TRUE(heldAtJoin) << "the thread was let go before the end of the bounce joined it";
    EXPECT_FALSE(rig.on("IsBouncing"));
    EXPECT_FALSE(rig.on("AbortBouncing"));
    EXPECT_TRUE(rig.on("BouncingWasAborted"));
    EXPECT_EQ(rig.presenter.told.join("\n").toStdString(),
              ("Bouncing failed: " + file + ": " + disk.reason() + ". Nothing was exported.").toStdString());
    EXPECT_FALSE(QFile::exists(file));
}

// The progress strip shows as soon as an export by instrument starts, while
// its folder is asked: with nothing of the failure before it.
TEST_P(BounceOnAFullDisk, TheNextExportShowsNoWordOfTheFailureBefore)
{
    FailureRig rig;
    rig.presenter.file = disk.filePath("song.wav");
    {
        const auto full = disk.fill(64 * 1024);
        ASSERT_TRUE(full);
        rig.set("StartBouncingSong", true);
        ASSERT_TRUE(rig.idleUntil([&] { return rig.on("BouncingWasAborted") && !rig.on("IsBouncing"); }));
    }
    ASSERT_EQ(rig.presenter.told.size(), 1);
    const auto shown = [&] {
        return rig.property("ProgressText")->translator()->string();
    };
    ASSERT_TRUE(shown().startsWith("Bouncing failed")) << shown().toStdString();

    // Cancelled at the folder dialog: nothing is exported.
    QString whileAsked = "not asked";
    rig.presenter.folder.clear();
    rig.presenter.whileAskingFolder = [&] {
        EXPECT_TRUE(rig.on("IsExportingByInstrument"));
        whileAsked = shown();
    };
    rig.set("StartExportSongByInstrument", true);
    EXPECT_EQ(whileAsked.toStdString(), "");
}

INSTANTIATE_TEST_SUITE_P(Ways, BounceOnAFullDisk, ::testing::Values(FullDiskWay::FileSizeLimit, FullDiskWay::NoSpace),
                         [](const auto& info) { return std::string(FullDisk::nameOf(info.param)); });

// Abort while the song is exported: the bounce ends, the file it cut short
// never takes its name and the user is told which; for stems, also where
// the stems finished before it are, when any did.
TEST(BounceFailure, AbortEndsTheExportAndTellsTheFileItCutShort)
{
    const struct
    {
        const char* name;
        /// The stem held until the abort is in (as the progress names it);
        /// null: the song's file.
        const char* stem;
        const char* cutShort;
        QStringList kept;
    } cases[] = {
        {"the song", nullptr, nullptr, {}},
        {"the first stem", "Piano 1", "Piano1.wav", {}},
        {"the second stem", "Piano 2", "Piano2.wav", {"Piano1.wav"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        varnel::test::TempDir dir;
        FailureRig rig;
        rig.presenter.file = dir.filePath("song.wav");
        rig.presenter.folder = dir.path();
        ExportTimer idle(rig);
        // The file held on its tenth block until the abort is in.
        bool armed = false;
        if (!c.stem) {
            rig.engine.client.pause.armAt(&rig.device(), 10);
            armed = true;
        }
        idle.onTick = [&] {
            if (!armed && rig.on("IsBouncing") && rig.property("ProgressText")->translator()->string().endsWith(c.stem)) {
                rig.engine.client.pause.armAt(&rig.device(), 10);
                armed = true;
            }
            if (rig.engine.client.pause.paused()) {
                rig.set(c.stem ? "AbortExportByInstrument" : "AbortBouncing", true);
                rig.engine.client.pause.resume();
            }
        };
        rig.set(c.stem ? "StartExportSongByInstrument" : "StartBouncingSong", true);
        if (!c.stem)
            EXPECT_TRUE(rig.idleUntil([&] { return rig.on("BouncingWasAborted") && !rig.on("IsBouncing"); }));
        EXPECT_FALSE(rig.on("IsBouncing"));
        EXPECT_FALSE(rig.on("IsExportingByInstrument"));
        EXPECT_TRUE(rig.on("BouncingWasAborted"));
        ASSERT_EQ(rig.presenter.told.size(), 1) << rig.presenter.told.join("\n").toStdString();
        if (!c.stem) {
            EXPECT_EQ(rig.presenter.told[0],
                      "Export aborted: " + dir.filePath("song.wav") + " was not finished and was not written.");
            EXPECT_FALSE(QFile::exists(dir.filePath("song.wav")));
            continue;
        }
        const QStringList folders = QDir(dir.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        ASSERT_EQ(folders.size(), 1);
        const QString folder = dir.filePath(folders[0]);
        const QString finished = c.kept.isEmpty() ? QString() : " The stems finished before it are in " + folder + ".";
        EXPECT_EQ(rig.presenter.told[0],
                  "Export aborted: " + folder + "/" + c.cutShort + " was not finished and was not written." + finished);
        EXPECT_EQ(QDir(folder).entryList({"*.wav"}, QDir::Files), c.kept);
        for (const QString& stem : c.kept)
            EXPECT_EQ(readWav(folder + "/" + stem).frames(), kLoopFrames) << "the stem before it is whole";
    }
}

// Each stem holds its channel alone, and yet the user's Mute and Solo (the
// states a session saves) never change while the stems are written, nor
// after: channel 2 soloed and channel 3 muted by the user stay so, and no
// other change reaches them.
TEST(BounceFailure, AnExportNeverTouchesTheUsersMuteAndSolo)
{
    varnel::test::TempDir dir;
    FailureRig rig;
    rig.presenter.folder = dir.path();
    qobject_cast<TwoStateTranslator*>(rig.engine.instruments[1].solo->translator())->setState(true);
    std::vector<qel::refptr<Property>> mutes;
    for (const char* channel : {"Ch1", "Ch2", "Ch3"}) {
        qel::refptr<Property> mute = rig.engine.map->getProperty((std::string("/Client/Mixer/") + channel + "/Mute").c_str());
        mute->setState(TwoStateTranslator::createInitialState(std::string(channel) == "Ch3", false, "Off", "On"), true);
        mutes.push_back(mute);
    }
    ChangeCounter counter;
    for (auto& instrument : rig.engine.instruments)
        instrument.solo->addObserver(&counter, false);
    for (auto& mute : mutes)
        mute->addObserver(&counter, false);
    {
        ExportTimer idle(rig);
        rig.set("StartExportSongByInstrument", true);
    }
    for (auto& instrument : rig.engine.instruments)
        instrument.solo->removeObserver(&counter);
    for (auto& mute : mutes)
        mute->removeObserver(&counter);
    EXPECT_EQ(counter.changes, 0);
    EXPECT_TRUE(rig.presenter.told.isEmpty()) << rig.presenter.told.join("\n").toStdString();
    const QStringList folders = QDir(dir.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(folders.size(), 1);
    // Each stem still holds its own note, whatever the user soloed or muted.
    const QString folder = dir.filePath(folders[0]);
    for (const char* stem : {"Piano1.wav", "Piano2.wav", "1.wav"}) {
        const Audio audio = readWav(folder + "/" + stem);
        ASSERT_EQ(audio.frames(), kLoopFrames) << stem;
        float loudest = 0.0f;
        for (float v : audio.left)
            loudest = std::max(loudest, std::abs(v));
        EXPECT_GT(loudest, 0.05f) << stem;
    }
    EXPECT_EQ(rig.engine.aloneChannel, "") << "the user's mix sounds again";
}

TEST(BounceFiles, TheStemsFolderIsNamedAfterTheSongWithoutItsPackageEnding)
{
    const struct
    {
        const char* folder;
        const char* name;
    } cases[] = {{"/songs/MySong.vnsp", "MySong"},
                 {"/songs/My.Song.vnsp", "My.Song"},
                 {"/songs/Loud.VNSP", "Loud"},
                 {"/songs/Plain", "Plain"},
                 {"/songs/.vnsp", ".vnsp"},
                 {"", ""}};
    for (const auto& c : cases)
        EXPECT_EQ(BounceFiles::sessionName(c.folder), c.name) << c.folder;
    EXPECT_EQ(BounceFiles::stemsFolderName(QDateTime(QDate(2024, 3, 15), QTime(9, 31)),
                                           BounceFiles::sessionName("/songs/MySong.vnsp")),
              "24_03_15_0931 MySong Stems");
}

} // namespace bouncefailuretest
