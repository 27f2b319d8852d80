// How a bounce and an export by instrument end when they cannot go on: a
// write that fails on a disk that fills (the test support's file-size
// limit) ends them at once with the file and the reason, leaving no file
// (also when the song's stop at the loop end comes before the abort);
// Abort always ends them and tells which file it cut short; an export never
// touches the user's Mute and Solo, which a session saves. The test thread
// is the GUI thread; the client's idle work runs on every wait step.

#include "VEXAPlaybackTest/BounceRig.h"

#include "Bouncing/BounceFiles.h"

#include "TestSupport/FileSizeLimit.h"
#include "TestSupport/Gate.h"
#include "TestSupport/TempDir.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace bouncefailuretest {

using namespace bouncetest;

/// Answers the dialogs with what the test chose and keeps what is told.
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
    void tell(const QString& message) override { told << message; }
    QString file;
    QString folder;
    std::function<void()> whileAskingFolder;
    QStringList told;
};

/// A song of three channels (two pianos and one without an instrument)
/// with the controller, its dialogs answered.
struct FailureRig : ControllerDriver<Answers>
{
    FailureRig() { threeChannels(engine); }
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

// Room for the info file and a part of the first file: the write that
// fails ends the bounce at once, whatever the transport does (the bounce
// thread that stopped renders no block that would stop the song), says
// which file and why, and leaves no file; an export leaves no stems folder.
TEST(BounceFailure, AWriteThatFailsEndsTheBounceAtOnceSaysWhyAndLeavesNoFile)
{
    for (const bool stems : {false, true}) {
        SCOPED_TRACE(stems ? "stems" : "the song");
        varnel::test::TempDir dir;
        FailureRig rig;
        const QString parent = dir.filePath("out");
        QDir().mkpath(parent);
        rig.presenter.file = parent + "/song.wav";
        rig.presenter.folder = parent;
        {
            const varnel::test::FileSizeLimit full(64 * 1024);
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
        if (stems) {
            EXPECT_TRUE(rig.presenter.told[0].startsWith("Export failed: Piano 1 could not be written: " + parent + "/"))
                << rig.presenter.told[0].toStdString();
            EXPECT_TRUE(rig.presenter.told[0].endsWith("/Piano1.wav: File too large. Nothing was exported."))
                << rig.presenter.told[0].toStdString();
        } else {
            EXPECT_EQ(rig.presenter.told[0], "Bouncing failed: " + parent + "/song.wav: File too large. Nothing was exported.");
        }
        EXPECT_TRUE(QDir(parent).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty())
            << QDir(parent).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).join(", ").toStdString();
    }
}

// The bounce thread is held just after its write failed, before it asks
// for the abort, while the user's Abort arrives and the GUI thread ends the
// bounce (joining the thread): one end, one message, the reason the bounce
// thread kept, no file.
TEST(BounceFailure, TheUsersAbortMeetingAFailedWriteEndsTheBounceOnceWithTheReason)
{
    varnel::test::TempDir dir;
    FailureRig rig;
    rig.presenter.file = dir.filePath("song.wav");
    varnel::test::Gate held, released;
    rig.device().pausePoints().set([&](BounceDevice::PausePoint) {
        held.open();
        (void)released.wait();
    });
    const auto release = [&] { released.open(); };
    {
        const varnel::test::FileSizeLimit full(64 * 1024);
        rig.set("StartBouncingSong", true);
        const bool failed = rig.idleUntil([&] { return held.isOpen(); });
        // The user's Abort, then the idle work joins the held thread; it is
        // let go a moment later, from another thread (most often while the
        // join waits; a busy machine may let it go before, which the test
        // takes as well).
        rig.set("AbortBouncing", true);
        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            release();
        });
        rig.idleUntil([&] { return !rig.on("IsBouncing"); });
        releaser.join();
        rig.idleUntil([&] { return !rig.on("AbortBouncing"); });
        EXPECT_TRUE(failed) << "no write failed";
    }
    rig.device().pausePoints().set(nullptr);
    EXPECT_FALSE(rig.on("IsBouncing"));
    EXPECT_EQ(rig.presenter.told,
              QStringList{"Bouncing failed: " + dir.filePath("song.wav") + ": File too large. Nothing was exported."});
    EXPECT_FALSE(QFile::exists(dir.filePath("song.wav")));
}

// The write of the loop's last block fails (the disk fills one byte before
// the whole file): the bounce thread asked for the song's normal stop just
// before, and is held after the failed write, before it asks for the
// abort, while the GUI thread takes that stop and ends the bounce by it
// (joining the thread, which is let go meanwhile from another thread). The
// stop ends it as the abort would: one message with the file and the
// reason, no file left; the abort that arrives after finds nothing to end.
TEST(BounceFailure, TheSongsStopBeforeTheAbortOfAFailedWriteDeletesTheFileAndTellsWhy)
{
    varnel::test::TempDir dir;
    FailureRig rig;
    // The size of the whole file, from a bounce that could write it.
    rig.presenter.file = dir.filePath("whole.wav");
    rig.set("StartBouncingSong", true);
    ASSERT_TRUE(rig.idleUntil([&] { return rig.on("IsBouncing"); }));
    ASSERT_TRUE(rig.idleUntil([&] { return !rig.on("IsBouncing"); }));
    const qint64 whole = QFileInfo(dir.filePath("whole.wav")).size();
    ASSERT_EQ(readWav(dir.filePath("whole.wav")).frames(), kLoopFrames);

    varnel::test::Gate held, released;
    rig.device().pausePoints().set([&](BounceDevice::PausePoint) {
        held.open();
        (void)released.wait();
    });
    const auto release = [&] { released.open(); };
    const QString file = dir.filePath("song.wav");
    rig.presenter.file = file;
    bool stoppedFirst = false;
    {
        const varnel::test::FileSizeLimit full(rlim_t(whole - 1));
        // The bounce thread is held on its first block while the idle work
        // starts the device; from then on no idle work until the failed
        // write holds it: the stop it fires waits in the state map. (Idle
        // work after the thread ran on would take that stop and end the
        // bounce by joining the thread held at the failed write.)
        rig.engine.client.pause.armAt(&rig.device(), 0);
        rig.set("StartBouncingSong", true);
        const bool running =
            rig.idleUntil([&] { return rig.engine.client.pause.paused() || rig.on("BouncingWasAborted"); });
        rig.engine.client.pause.resume();
        const bool wasHeld = held.wait();
        if (running && wasHeld) {
            // The stop is taken; the abort is not asked for yet.
            rig.engine.map->processIdle();
            stoppedFirst = !rig.on("StopBouncing") && !rig.on("AbortBouncing") && rig.on("IsBouncing")
                && !rig.engine.conductor->isPlaying();
            std::thread releaser([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                release();
            });
            // The controller's idle work alone: whenever the thread asks
            // for the abort, it waits in the map until this has ended the
            // bounce.
            rig.engine.controller->idle();
            releaser.join();
        } else {
            ADD_FAILURE() << "the last block's write did not fail";
            release();
            rig.device().abort();
        }
        rig.idleUntil([&] { return !rig.on("IsBouncing") && !rig.on("AbortBouncing"); });
    }
    rig.device().pausePoints().set(nullptr);
    EXPECT_TRUE(stoppedFirst) << "the stop was not what ended the bounce";
    EXPECT_FALSE(rig.on("IsBouncing"));
    EXPECT_FALSE(rig.on("AbortBouncing"));
    EXPECT_TRUE(rig.on("BouncingWasAborted"));
    EXPECT_EQ(rig.presenter.told.join("\n").toStdString(),
              ("Bouncing failed: " + file + ": File too large. Nothing was exported.").toStdString());
    EXPECT_FALSE(QFile::exists(file));
}

// Abort while the song is exported: the bounce ends, the file it cut short
// is deleted and the user is told which; for stems, also where the stems
// finished before it are.
TEST(BounceFailure, AbortEndsTheExportAndTellsTheFileItCutShort)
{
    for (const bool stems : {false, true}) {
        SCOPED_TRACE(stems ? "stems" : "the song");
        varnel::test::TempDir dir;
        FailureRig rig;
        rig.presenter.file = dir.filePath("song.wav");
        rig.presenter.folder = dir.path();
        ExportTimer idle(rig);
        // The second stem (the song's file) holds on its tenth block until
        // the abort is in.
        bool armed = false;
        if (!stems) {
            rig.engine.client.pause.armAt(&rig.device(), 10);
            armed = true;
        }
        idle.onTick = [&] {
            if (!armed && rig.on("IsBouncing") && rig.property("ProgressText")->translator()->string().endsWith("Piano 2")) {
                rig.engine.client.pause.armAt(&rig.device(), 10);
                armed = true;
            }
            if (rig.engine.client.pause.paused()) {
                rig.set(stems ? "AbortExportByInstrument" : "AbortBouncing", true);
                rig.engine.client.pause.resume();
            }
        };
        rig.set(stems ? "StartExportSongByInstrument" : "StartBouncingSong", true);
        if (!stems)
            rig.idleUntil([&] { return rig.on("BouncingWasAborted") && !rig.on("IsBouncing"); });
        EXPECT_FALSE(rig.on("IsBouncing"));
        EXPECT_FALSE(rig.on("IsExportingByInstrument"));
        EXPECT_TRUE(rig.on("BouncingWasAborted"));
        ASSERT_EQ(rig.presenter.told.size(), 1) << rig.presenter.told.join("\n").toStdString();
        if (stems) {
            const QStringList folders = QDir(dir.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
            ASSERT_EQ(folders.size(), 1);
            const QString folder = dir.filePath(folders[0]);
            EXPECT_EQ(rig.presenter.told[0], "Export aborted: " + folder +
                                               "/Piano2.wav was not finished and was deleted. The stems finished "
                                               "before it are in " +
                                               folder + ".");
            EXPECT_EQ(QDir(folder).entryList({"*.wav"}, QDir::Files), QStringList{"Piano1.wav"});
            EXPECT_EQ(readWav(folder + "/Piano1.wav").frames(), kLoopFrames) << "the stem before it is whole";
        } else {
            EXPECT_EQ(rig.presenter.told[0],
                      "Export aborted: " + dir.filePath("song.wav") + " was not finished and was deleted.");
            EXPECT_FALSE(QFile::exists(dir.filePath("song.wav")));
        }
    }
}

/// Counts the changes of the properties it observes.
struct ChangeCounter : Property::Observer
{
    void stateChanged(Property*) override { ++changes; }
    int changes = 0;
};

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

// The progress strip shows as soon as an export by instrument starts, while
// its folder is asked: with nothing of the failure before it.
TEST(BounceFailure, TheNextExportShowsNoWordOfTheFailureBefore)
{
    varnel::test::TempDir dir;
    FailureRig rig;
    rig.presenter.file = dir.filePath("song.wav");
    {
        const varnel::test::FileSizeLimit full(64 * 1024);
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
