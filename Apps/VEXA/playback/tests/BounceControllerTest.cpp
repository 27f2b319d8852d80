// The bounce controller: file type and quality settings, the dialogs'
// questions, a bounce of the selected clip (or of the song, whatever is
// selected) from its trigger to its file, refused starts, the export by
// instrument (stems, info file, abort), and exports that cannot be written,
// which say where and leave nothing behind.
// The test thread is the GUI thread; the client's idle work runs on every
// wait step, as the 40 ms timer would run it.

#include "VEXAPlaybackTest/BounceRig.h"
#include "VEXAPlaybackTest/EnginePatchDSP.h"

#include "Bouncing/BounceFiles.h"

#include "qelBase/BoundedFile.h"

#include "TestSupport/JoinedThread.h"
#include "TestSupport/LinkTraps.h"
#include "TestSupport/TempDir.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <thread>

namespace bouncecontrollertest {

using namespace bouncetest;

/// Answers the dialogs with what the test chose, and remembers the questions.
class AnswerPresenter : public BouncePresenter
{
public:
    QString askOutputFile(const QString& caption, const QString& startPath, const QString& filter) override
    {
        questions << caption + "|" + startPath + "|" + filter;
        return fileAnswer;
    }
    QString askOutputDirectory(const QString& caption, const QString& startDir) override
    {
        questions << caption + "|" + startDir;
        return directoryAnswer;
    }
    void tell(const QString& message) override
    {
        told << message;
        if (!watched.isEmpty())
            leftWhenTold << QDir(watched).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).join(", ");
    }
    QString fileAnswer;
    QString directoryAnswer;
    QStringList questions;
    QStringList told;
    /// A folder, and what it held each time something was told.
    QString watched;
    QStringList leftWhenTold;
};

struct ControllerRig : ControllerDriver<AnswerPresenter>
{
    QString text(const char* name) const { return property(name)->translator()->string(); }
    void setText(const char* name, const QString& value) const
    {
        qobject_cast<StringTranslator*>(property(name)->translator())->setString(value);
    }
    void setIndex(const char* name, int index) const
    {
        qobject_cast<StringListTranslator*>(property(name)->translator())->setCurrentIdx(index);
    }
    /// Triggers StartBouncing and waits for the bounce's end.
    bool bounce()
    {
        set("StartBouncing", true);
        idleUntil([this] { return on("IsBouncing"); });
        return idleUntil([this] { return !on("IsBouncing"); });
    }
};

TEST(BounceController, FileTypeFallsBackFromMp3AndKeepsOtherRefusedTypes)
{
    ControllerRig rig;
    EXPECT_EQ(rig.device().fileFormat(), "wav") << "set when the initial state was replayed";
    rig.setText("FileType", "mp3");
    EXPECT_EQ(rig.text("FileType"), "wav");
    rig.setText("FileType", "ogg");
    EXPECT_EQ(rig.text("FileType"), "ogg");
    EXPECT_EQ(rig.device().fileFormat(), "wav");
}

TEST(BounceController, TheWavQualityChoosesRateAndSampleFormat)
{
    varnel::test::TempDir dir;
    struct Case
    {
        int index;
        int rate;
        int quality;
        long frames;
    };
    for (const Case& c : {Case{0, 44100, 0, 88200}, Case{1, 48000, 1, 96000}}) {
        ControllerRig rig;
        threeChannels(rig.engine);
        rig.setIndex("QualityLevelWav", c.index);
        const QString path = dir.filePath(QString("q%1.wav").arg(c.index));
        rig.setText("OutputFileName", path);
        ASSERT_TRUE(rig.bounce()) << "index " << c.index;
        EXPECT_EQ(rig.device().sampleRate(), c.rate);
        EXPECT_EQ(rig.device().quality(), c.quality);
        EXPECT_EQ(soxFrames(path), c.frames) << "four beats at 120 BPM";
        EXPECT_EQ(rig.text("OutputFileName"), "") << "used once";
        EXPECT_FALSE(rig.on("BouncingWasAborted"));
        EXPECT_EQ(rig.device().engineGate().owner(), nullptr) << "sound cards are served again";
        EXPECT_FALSE(qobject_cast<TwoStateTranslator*>(rig.engine.blockMidi->translator())->state());
    }
}

TEST(BounceController, AsksForTheFileAndAddsTheExtension)
{
    varnel::test::TempDir dir;
    ControllerRig rig;
    threeChannels(rig.engine);
    rig.setText("Title", "  ..My Song: Take #2.. ");
    rig.presenter.fileAnswer = dir.filePath("chosen");
    ASSERT_TRUE(rig.bounce());
    ASSERT_EQ(rig.presenter.questions.size(), 1);
    EXPECT_EQ(rig.presenter.questions[0],
              "Bouncing: Select Output File|" + QDir::homePath() + QDir::separator() + "My Song Take 2|*.wav");
    EXPECT_EQ(soxFrames(dir.filePath("chosen.wav")), kLoopFrames);

    // Cancelled: nothing starts.
    rig.presenter.fileAnswer.clear();
    rig.set("StartBouncing", true);
    rig.engine.idle();
    EXPECT_FALSE(rig.on("IsBouncing"));
}

TEST(BounceController, ARefusedStartEndsTheBouncingStateAndSaysSo)
{
    varnel::test::TempDir dir;
    ControllerRig rig;
    threeChannels(rig.engine);
    qobject_cast<DoubleTranslator*>(rig.engine.arrangerStandIn->loopLength->translator())->setValue(0.0);
    rig.setText("OutputFileName", dir.filePath("never.wav"));
    rig.set("StartBouncing", true);
    ASSERT_TRUE(rig.idleUntil([&] { return rig.on("BouncingWasAborted"); }));
    EXPECT_FALSE(rig.on("IsBouncing")) << "the program is not left deaf";
    EXPECT_FALSE(rig.engine.controller->isBouncing());
    EXPECT_EQ(rig.text("ProgressText"), "Bouncing into " + dir.filePath("never.wav") + " could not start");
    EXPECT_FALSE(QFile::exists(dir.filePath("never.wav")));
    EXPECT_EQ(rig.device().engineGate().owner(), nullptr);
}

/// A rig of three playing channels and a folder of the test's own.
struct FolderRig : ControllerRig
{
    FolderRig() { threeChannels(engine); }
    /// `name` in the folder, as a folder of that name when `made`.
    QString path(const QString& name, bool made = false) const
    {
        const QString path = dir.filePath(name);
        if (made)
            QDir().mkpath(path);
        return path;
    }
    varnel::test::TempDir dir;
};

TEST(BounceController, AFileThatCannotBeCreatedIsNamedWithTheReason)
{
    // A folder under the name the user gave: not replaced, and said why.
    FolderRig rig;
    const QString path = rig.path("Folder.wav", true);
    rig.setText("OutputFileName", path);
    rig.set("StartBouncing", true);
    ASSERT_TRUE(rig.idleUntil([&] { return rig.on("BouncingWasAborted"); }));
    EXPECT_FALSE(rig.on("IsBouncing"));
    EXPECT_EQ(rig.text("ProgressText"), "Bouncing into " + path + " could not start");
    EXPECT_EQ(rig.presenter.told.join('|').toStdString(),
              ("Bouncing into " + path + " could not start: " + qel::errorText(EISDIR)).toStdString());
    EXPECT_TRUE(QFileInfo(path).isDir());
}

TEST(BounceController, RegistersABounceInsideTheSessionOnly)
{
    varnel::test::TempDir dir;
    ControllerRig rig;
    threeChannels(rig.engine);
    qel::refptr<Property> files = rig.engine.map->getProperty("/Client/SessionFileManager/RegisteredFiles");
    files->setState(StringListTranslator::createInitialState(0, 0, {"Audio Files/a.wav"}), true);
    QDir(dir.path()).mkpath("Song.vnsp/Exported Clips");
    rig.setText("OutputFileName", dir.filePath("Song.vnsp/Exported Clips/Clip 1.wav"));
    rig.set("RegisterInSessionFileManager", true);
    ASSERT_TRUE(rig.bounce());
    EXPECT_EQ(qobject_cast<StringListTranslator*>(files->translator())->getQStringList(),
              QStringList({"Audio Files/a.wav", "Exported Clips/Clip 1.wav"}));
    EXPECT_FALSE(rig.on("RegisterInSessionFileManager"));

    rig.setText("OutputFileName", dir.filePath("elsewhere.wav"));
    rig.set("RegisterInSessionFileManager", true);
    ASSERT_TRUE(rig.bounce());
    EXPECT_EQ(qobject_cast<StringListTranslator*>(files->translator())->numStrings(), 2)
        << "a file outside the session is not registered";
}

TEST(BounceController, ABounceIntoTheSessionsExportFolderBelongsToTheSession)
{
    // Export clip offers the session's export folder (an unsaved session's
    // is the cache's): what lands there goes into the package at the save.
    FolderRig rig;
    const QString folder = rig.path("Cache/Exported Clips", true);
    qel::refptr<Property> exports = rig.engine.map->getProperty("/Client/SessionFileManager/BounceFileFolderPath");
    exports->setState(StringTranslator::createInitialState(folder.toStdString(), false), true);
    qel::refptr<Property> files = rig.engine.map->getProperty("/Client/SessionFileManager/RegisteredFiles");
    files->setState(StringListTranslator::createInitialState(0, 0, {"Audio Files/a.wav"}), true);
    const auto registered = [&] { return qobject_cast<StringListTranslator*>(files->translator())->getQStringList(); };

    rig.setText("OutputFileName", folder + "/Bass_0.wav");
    ASSERT_TRUE(rig.bounce());
    EXPECT_EQ(registered(), QStringList({"Audio Files/a.wav", "Exported Clips/Bass_0.wav"}));
    rig.setText("OutputFileName", folder + "/Bass_0.wav");
    ASSERT_TRUE(rig.bounce());
    EXPECT_EQ(registered().size(), 2) << "listed once";

    // Elsewhere it stays the user's file alone.
    rig.setText("OutputFileName", rig.path("Song.wav"));
    ASSERT_TRUE(rig.bounce());
    EXPECT_EQ(registered().size(), 2);
}

TEST(BounceController, AnExportNeverWritesThroughALinkUnderItsName)
{
    // A package from someone else holds links under the names an export
    // writes: the export replaces the link with its file, and what the
    // link leads to is never written.
    varnel::test::TempDir dir;
    const QString folder = dir.filePath("Song.vnsp/Exported Clips");
    QDir().mkpath(folder);
    varnel::test::LinkTraps traps(folder, "Clip_0.wav", "Clip_1.wav");
    ASSERT_TRUE(traps.laid());
    for (const varnel::test::LinkTraps::Trap& trap : traps.all()) {
        ControllerRig rig;
        threeChannels(rig.engine);
        rig.setText("OutputFileName", trap.name);
        ASSERT_TRUE(rig.bounce()) << trap.kind;
        EXPECT_FALSE(rig.on("BouncingWasAborted")) << trap.kind;
        EXPECT_TRUE(varnel::test::LinkTraps::replacedByFile(trap.name)) << trap.kind;
        EXPECT_EQ(soxFrames(trap.name), kLoopFrames) << trap.kind;
        EXPECT_TRUE(traps.untouched()) << trap.kind;
    }
}

// -- Names ----------------------------------------------------------------------------

TEST(BounceFiles, NamesAreSafeAndNeverLeaveTheirFolder)
{
    struct Case
    {
        const char* text;
        const char* sanitized;
    };
    for (const Case& c : {Case{"  ..My Song: Take #2.. ", "My Song Take 2"}, Case{"\xC3\x9Cn\xC3\xAF" "code", "ncode"},
                          Case{"-a  b_c-", "a b_c-"}, Case{"../../etc/passwd", "etcpasswd"}})
        EXPECT_EQ(BounceFiles::sanitizeFileName(QString::fromUtf8(c.text)), c.sanitized) << c.text;
    EXPECT_EQ(BounceFiles::sanitizeFileName(QString(300, 'x')).size(), 255);

    EXPECT_EQ(BounceFiles::stemPath("/stems", "Piano", 2, "wav"), "/stems/Piano2.wav");
    EXPECT_EQ(BounceFiles::stemPath("/stems", "", 1, "wav"), "/stems/1.wav");
    EXPECT_EQ(BounceFiles::stemPath("/stems", "../up", 1, "wav"), "/stems/up1.wav");
    EXPECT_EQ(BounceFiles::stemPath("/stems", "Piano", 1, "/../../x"), "") << "a file type is no path";

    EXPECT_EQ(BounceFiles::sessionRelativeExport("C:/Songs/Song.vnsp/Exported Clips/Clip 1.wav"),
              "Exported Clips/Clip 1.wav");
    EXPECT_EQ(BounceFiles::sessionRelativeExport("/home/me/Clip.wav"), "");
}

TEST(BounceFiles, ATakenStemsFolderGetsTheNextFreeSuffix)
{
    varnel::test::TempDir dir;
    const QString name = BounceFiles::stemsFolderName(QDateTime(QDate(2024, 3, 15), QTime(9, 31)), "MySong");
    EXPECT_EQ(name, "24_03_15_0931 MySong Stems");
    const QDir parent(dir.path());
    EXPECT_EQ(BounceFiles::createStemsFolder(parent, name), dir.filePath(name));
    EXPECT_EQ(BounceFiles::createStemsFolder(parent, name), dir.filePath(name + "_1"));
    EXPECT_EQ(BounceFiles::createStemsFolder(parent, name), dir.filePath(name + "_2"));
    // A link under the next name, one that leads nowhere too, is taken.
    ASSERT_TRUE(QFile::link(dir.filePath("Elsewhere"), dir.filePath(name + "_3")));
    EXPECT_EQ(BounceFiles::createStemsFolder(parent, name), dir.filePath(name + "_4"));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("Elsewhere")));
}

// -- Export by instrument -------------------------------------------------------------

/// The idle timer of the client: it runs while the export's reaction runs
/// its own event loop.
struct IdleTimer
{
    explicit IdleTimer(ControllerRig& rig)
    {
        timer.setInterval(1);
        QObject::connect(&timer, &QTimer::timeout, [&rig, this] {
            rig.engine.idle();
            if (onTick)
                onTick();
        });
        timer.start();
    }
    /// The export is aborted while the bounce device holds on its
    /// `block`th block.
    void abortExportAtBlock(ControllerRig& rig, int block)
    {
        rig.engine.client.pause.armAt(&rig.device(), block);
        onTick = [&rig] {
            if (rig.engine.client.pause.paused()) {
                rig.set("AbortExportByInstrument", true);
                rig.engine.client.pause.resume();
            }
        };
    }
    QTimer timer;
    std::function<void()> onTick;
};

TEST(BounceController, ExportWritesOneStemPerChannelThatSumToTheMix)
{
    varnel::test::TempDir dir;
    ControllerRig rig;
    threeChannels(rig.engine);
    rig.engine.controller->setClock([] { return QDateTime(QDate(2024, 3, 15), QTime(9, 31)); });
    qel::refptr<Property> session = rig.engine.map->getProperty("/Client/Session/CurrentSessionFolder");
    session->setState(StringTranslator::createInitialState("/songs/MySong", false), true);
    QDir(dir.path()).mkpath("24_03_15_0931 MySong Stems");
    rig.presenter.directoryAnswer = dir.path();
    qobject_cast<TwoStateTranslator*>(rig.engine.instruments[1].solo->translator())->setState(true);
    qobject_cast<TwoStateTranslator*>(rig.engine.instruments[1].solo->translator())->setState(false);

    IdleTimer idle(rig);
    rig.set("StartExportByInstrument", true);
    EXPECT_FALSE(rig.on("IsExportingByInstrument"));
    const QString stems = dir.filePath("24_03_15_0931 MySong Stems_1");
    ASSERT_TRUE(QDir(stems).exists()) << "the taken name got a suffix";
    EXPECT_EQ(QDir(stems).entryList(QDir::Files),
              QStringList({"1.wav", "24_03_15_0931 MySong Stems_1.txt", "Piano1.wav", "Piano2.wav"}));
    QFile info(stems + "/24_03_15_0931 MySong Stems_1.txt");
    ASSERT_TRUE(info.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(info.readAll()),
              "VARNEL SESSION NAME: MySong\nTEMPO: 120 BPM \nTIME SIGNATURE: 4/4\nKEY SIGNATURE: C Maj.");
    for (const auto& instrument : rig.engine.instruments)
        EXPECT_FALSE(qobject_cast<TwoStateTranslator*>(instrument.solo->translator())->state()) << "solo restored";

    // The full mix of the same song, bounced the same way.
    rig.setText("OutputFileName", dir.filePath("mix.wav"));
    ASSERT_TRUE(rig.bounce());
    const Audio mix = readWav(dir.filePath("mix.wav"));
    ASSERT_EQ(mix.frames(), kLoopFrames);
    std::vector<float> sum(size_t(kLoopFrames), 0.0f);
    float loudestStem[3] = {0.0f, 0.0f, 0.0f};
    int s = 0;
    for (const char* name : {"Piano1.wav", "Piano2.wav", "1.wav"}) {
        const Audio stem = readWav(stems + "/" + name);
        ASSERT_EQ(stem.frames(), kLoopFrames) << name;
        for (int f = 0; f < kLoopFrames; ++f) {
            sum[size_t(f)] += stem.left[size_t(f)];
            loudestStem[s] = std::max(loudestStem[s], std::abs(stem.left[size_t(f)]));
        }
        ++s;
    }
    // Four 16-bit roundings at most: three stems and the mix.
    float worst = 0.0f;
    for (int f = 0; f < kLoopFrames; ++f)
        worst = std::max(worst, std::abs(sum[size_t(f)] - mix.left[size_t(f)]));
    EXPECT_LE(worst, 4.0f / 32768.0f);
    for (float loudest : loudestStem)
        EXPECT_GT(loudest, 0.05f) << "every stem holds its channel";
}

// An instrument that no exported clip plays would give a silent stem: it
// gets none. An unsaved session has no name, and its stems folder no
// double blank where the name would be.
TEST(BounceController, AnInstrumentNoExportedClipPlaysGetsNoStemAndAnUnnamedSessionNoDoubleBlank)
{
    EXPECT_EQ(BounceFiles::stemsFolderName(QDateTime(QDate(2026, 12, 15), QTime(21, 38)), ""),
              "26_12_15_2138 Stems");
    varnel::test::TempDir dir;
    ControllerRig rig;
    rig.engine.addInstrument("Ch1", "Piano", {bounceNote(0.25, 1.0, 60)});
    rig.engine.addInstrument("Ch2", "Bass", {});
    rig.engine.addInstrument("Ch3", "Pad", {bounceNote(1.5, 2.5, 67)});
    rig.engine.arrangerStandIn->unplayed = QStringList{"Instrument-Ch2"};
    rig.engine.controller->setClock([] { return QDateTime(QDate(2026, 12, 15), QTime(21, 38)); });
    rig.presenter.directoryAnswer = dir.path();

    IdleTimer idle(rig);
    rig.set("StartExportByInstrument", true);
    const QString stems = dir.filePath("26_12_15_2138 Stems");
    ASSERT_TRUE(QDir(stems).exists()) << QDir(dir.path()).entryList().join(", ").toStdString();
    EXPECT_EQ(QDir(stems).entryList(QDir::Files), QStringList({"26_12_15_2138 Stems.txt", "Pad1.wav", "Piano1.wav"}));
    EXPECT_TRUE(rig.presenter.told.isEmpty()) << rig.presenter.told.join("\n").toStdString();
}

/// The loudest sample of a file's left channel from beat `from` to `to` (120
/// BPM: half a second a beat).
float loudestBetween(const Audio& audio, double from, double to)
{
    float loudest = 0.0f;
    for (int f = int(from * kRate / 2); f < std::min(int(to * kRate / 2), audio.frames()); ++f)
        loudest = std::max(loudest, std::abs(audio.left[size_t(f)]));
    return loudest;
}

TEST(BounceController, EachStemHoldsItsOwnInstrumentWhatEverTheUserSoloedAndTheSoloStays)
{
    // Channel 2 soloed by the user. Each channel's note has a beat of the
    // loop to itself, half a beat after the one before it has ended: a stem
    // sounds in its own beat only. Afterwards channel 2 alone is soloed
    // again, also when the export ends early or is never begun.
    const struct
    {
        const char* ch;
        const char* name;
        const char* stem;
        double from, to;
    } alone[] = {{"Ch1", "Piano", "Piano1.wav", 0.0, 0.5},
                 {"Ch2", "Piano", "Piano2.wav", 1.0, 1.5},
                 {"Ch3", "", "1.wav", 2.0, 2.5}};
    enum class End { Whole, Aborted, Cancelled };
    for (const End end : {End::Whole, End::Aborted, End::Cancelled}) {
        SCOPED_TRACE(end == End::Whole ? "whole" : end == End::Aborted ? "aborted" : "cancelled");
        varnel::test::TempDir dir;
        ControllerRig rig;
        for (const auto& ch : alone)
            rig.engine.addInstrument(ch.ch, ch.name, {bounceNote(ch.from, ch.to, 60)});
        const auto solo = [&](int i) {
            return qobject_cast<TwoStateTranslator*>(rig.engine.instruments[size_t(i)].solo->translator());
        };
        solo(1)->setState(true);
        rig.presenter.directoryAnswer = end == End::Cancelled ? QString() : dir.path();
        IdleTimer idle(rig);
        if (end == End::Aborted)
            idle.abortExportAtBlock(rig, 40);
        rig.set("StartExportByInstrument", true);
        EXPECT_FALSE(rig.on("IsExportingByInstrument"));
        EXPECT_FALSE(solo(0)->state());
        EXPECT_TRUE(solo(1)->state());
        EXPECT_FALSE(solo(2)->state());
        if (end != End::Whole)
            continue;
        const QStringList folders = QDir(dir.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        ASSERT_EQ(folders.size(), 1);
        for (const auto& stem : alone) {
            SCOPED_TRACE(stem.stem);
            const Audio audio = readWav(dir.filePath(folders[0] + "/" + stem.stem));
            for (const auto& other : alone) {
                const float level = loudestBetween(audio, other.from + 0.1, other.to);
                if (&other == &stem)
                    EXPECT_GT(level, 0.05f) << "its own note";
                else
                    EXPECT_LT(level, 0.001f) << other.ch << "'s note";
            }
        }
    }
}

TEST(BounceController, AbortingTheExportLeavesNoStemInProgressAndEndsTheExport)
{
    varnel::test::TempDir dir;
    ControllerRig rig;
    threeChannels(rig.engine);
    rig.presenter.directoryAnswer = dir.path();
    // The first stem's bounce holds on its tenth block until the abort is in.
    IdleTimer idle(rig);
    idle.abortExportAtBlock(rig, 10);
    rig.set("StartExportByInstrument", true);
    EXPECT_FALSE(rig.on("IsExportingByInstrument"));
    EXPECT_FALSE(rig.on("IsBouncing"));
    EXPECT_TRUE(rig.on("BouncingWasAborted"));
    const QStringList folders = QDir(dir.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(folders.size(), 1);
    EXPECT_EQ(QDir(dir.filePath(folders[0])).entryList(QDir::Files | QDir::Hidden), QStringList({folders[0] + ".txt"}))
        << "only the info file: the first stem was let go, no other was begun";
}

TEST(BounceController, TheSongIsBouncedAndExportedWhateverIsSelected)
{
    // Nothing selected, or a clip inside the song (whose own bounce would
    // hold that clip alone): the song's requests render the whole song.
    varnel::test::TempDir dir;
    ControllerRig rig;
    threeChannels(rig.engine);
    for (const QString& selected : {QString(), QStringLiteral("{a clip in the song}")}) {
        SCOPED_TRACE(selected.toStdString());
        auto* selection = qobject_cast<StringTranslator*>(rig.engine.arrangerStandIn->selectedClip->translator());
        selection->setString(selected);
        const QString file = dir.filePath(selected.isEmpty() ? "none.wav" : "inside.wav");
        rig.presenter.fileAnswer = file;
        rig.set("StartBouncingSong", true);
        ASSERT_TRUE(rig.idleUntil([&] { return rig.on("IsBouncing"); }));
        EXPECT_EQ(rig.text("ProgressText"), "Exporting the song...");
        ASSERT_TRUE(rig.idleUntil([&] { return !rig.on("IsBouncing"); }));
        const Audio song = readWav(file);
        ASSERT_EQ(song.frames(), kLoopFrames);
        EXPECT_GT(*std::max_element(song.left.begin(), song.left.end()), 0.2f);
        EXPECT_EQ(selection->string(), selected) << "the selection stays";

        const QString stems = dir.filePath(selected.isEmpty() ? "stems none" : "stems inside");
        QDir().mkpath(stems);
        rig.presenter.directoryAnswer = stems;
        {
            IdleTimer idle(rig);
            rig.set("StartExportSongByInstrument", true);
        }
        EXPECT_FALSE(rig.on("IsExportingByInstrument"));
        EXPECT_FALSE(rig.on("BouncingWasAborted")) << rig.text("ProgressText").toStdString();
        const QStringList folders = QDir(stems).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        ASSERT_EQ(folders.size(), 1);
        for (const char* stem : {"1.wav", "Piano1.wav", "Piano2.wav"})
            EXPECT_EQ(readWav(stems + "/" + folders[0] + "/" + stem).frames(), kLoopFrames) << stem;
        EXPECT_EQ(selection->string(), selected) << "the selection stays";
    }
    EXPECT_TRUE(rig.presenter.told.isEmpty()) << rig.presenter.told.join("\n").toStdString();
}

TEST(BounceController, AnExportThatCannotBeWrittenSaysWhereAndLeavesNothingBehind)
{
    varnel::test::TempDir dir;
    ControllerRig rig;
    threeChannels(rig.engine);
    // A folder below a file: no one can write there, not even root.
    dir.writeFile("a file", "");
    const QString unwritable = dir.filePath("a file/songs");

    rig.presenter.fileAnswer = unwritable + "/song.wav";
    rig.set("StartBouncingSong", true);
    ASSERT_TRUE(rig.idleUntil([&] { return rig.on("BouncingWasAborted"); }));
    EXPECT_FALSE(rig.on("IsBouncing"));
    EXPECT_EQ(rig.presenter.told, QStringList{"The folder " + unwritable + " cannot be written: nothing was exported"});
    EXPECT_FALSE(QFileInfo::exists(unwritable + "/song.wav"));

    rig.presenter.told.clear();
    rig.presenter.directoryAnswer = unwritable;
    {
        IdleTimer idle(rig);
        rig.set("StartExportSongByInstrument", true);
    }
    EXPECT_EQ(rig.presenter.told,
              QStringList{"Cannot create the stems folder in " + unwritable + ": nothing was exported"});
    EXPECT_FALSE(rig.on("IsExportingByInstrument"));

    // A stem that cannot be written half-way (its name taken by a folder
    // once the first stem is under way): the export ends, says which stem,
    // and takes the stems folder with it before it says so. The stem's
    // instrument is named with a place marker of the message ("%1"), which
    // reads as the user wrote it.
    rig.presenter.told.clear();
    const QString parent = dir.filePath("stems");
    QDir().mkpath(parent);
    rig.presenter.directoryAnswer = parent;
    rig.presenter.watched = parent;
    qobject_cast<StringTranslator*>(
        rig.engine.map->getProperty("/Client/Instruments/Instrument-Ch2/DisplayName")->translator())
        ->setString("Piano %1");
    {
        IdleTimer idle(rig);
        idle.onTick = [&] {
            const QStringList made = QDir(parent).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
            if (rig.on("IsBouncing") && made.size() == 1)
                QDir().mkpath(BounceFiles::stemPath(parent + "/" + made[0], "Piano %1", 1, "wav"));
        };
        rig.set("StartExportSongByInstrument", true);
    }
    EXPECT_FALSE(rig.on("IsExportingByInstrument"));
    EXPECT_EQ(rig.presenter.told, QStringList{"Export failed: Piano %1 1 was not written"});
    EXPECT_EQ(rig.presenter.leftWhenTold.join(" | ").toStdString(), "") << "the stems folder is there as the user reads why";
    EXPECT_TRUE(QDir(parent).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty())
        << QDir(parent).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).join(", ").toStdString();
}

TEST(BounceController, TheStopAllOfTheRequestStopsNothingOfTheBounceWhenNoBlockRanBetween)
{
    // No sound card: the request's StopAll is still queued for the audio
    // thread when the clip is cued, and would stop it at the first block.
    varnel::test::TempDir dir;
    ControllerRig rig;
    rig.engine.cardInIdle = false;
    threeChannels(rig.engine);
    for (const char* name : {"first.wav", "second.wav"}) {
        rig.setText("OutputFileName", dir.filePath(name));
        ASSERT_TRUE(rig.bounce()) << name;
        const Audio mix = readWav(dir.filePath(name));
        ASSERT_EQ(mix.frames(), kLoopFrames) << name;
        EXPECT_GT(*std::max_element(mix.left.begin(), mix.left.end()), 0.2f) << name << " holds the song";
    }
}

TEST(BounceController, AClipThatIsGoneIsNotBouncedAndLeavesTheProgramListening)
{
    varnel::test::TempDir dir;
    ControllerRig rig;
    threeChannels(rig.engine);
    qobject_cast<StringTranslator*>(rig.engine.arrangerStandIn->selectedClip->translator())->setString("{gone}");
    rig.presenter.fileAnswer = dir.filePath("gone.wav");
    rig.set("StartBouncing", true);
    for (int i = 0; i < 20; ++i)
        rig.engine.idle();
    EXPECT_FALSE(rig.on("IsBouncing"));
    EXPECT_TRUE(rig.presenter.questions.isEmpty());
    EXPECT_EQ(rig.text("ProgressText"), "The clip {gone} is not there to bounce");
    EXPECT_EQ(rig.device().engineGate().owner(), nullptr);
    EXPECT_FALSE(QFile::exists(dir.filePath("gone.wav")));
}

TEST(BounceController, ABounceStartsOnceEveryInstrumentIsReadyAndGivesUpOnOneThatNeverIs)
{
    // An instrument still loading keeps the start waiting; once it is ready
    // the whole loop is rendered from its first frame. One that never gets
    // ready ends the request with a message, no file and the engine free.
    // With a sound card running, the program keeps listening through it
    // meanwhile. Without one, nothing would render the blocks in which an
    // instrument takes what it was handed: the device takes the engine and
    // renders blocks written nowhere.
    for (const bool card : {true, false}) {
        SCOPED_TRACE(card ? "a sound card runs" : "no sound card");
        varnel::test::TempDir dir;
        ControllerRig rig;
        rig.engine.cardInIdle = card;
        threeChannels(rig.engine);
        // Time-outs the idle passes below cannot outlast, however slowly a
        // busy machine runs them; the instrument that never gets ready gets
        // a short one.
        rig.engine.controller->setReadyTimeout(std::chrono::hours(1));
        rig.engine.controller->setQuietBeforeRendering(card ? std::chrono::hours(1) : std::chrono::milliseconds(0));
        rig.engine.arrangerStandIn->notReady = "Piano";
        rig.setText("OutputFileName", dir.filePath("late.wav"));
        rig.set("StartBouncing", true);
        for (int i = 0; i < 20; ++i)
            rig.engine.idle();
        EXPECT_FALSE(rig.on("IsBouncing")) << "waiting";
        EXPECT_FALSE(rig.on("BouncingWasAborted"));
        if (card) {
            EXPECT_EQ(rig.device().engineGate().owner(), nullptr);
            EXPECT_EQ(rig.engine.client.bounceBlocks.load(), 0);
        } else {
            EXPECT_EQ(rig.device().engineGate().owner(), &rig.device());
            EXPECT_GE(rig.engine.client.bounceBlocks.load(), 10) << "blocks while waiting";
        }
        EXPECT_FALSE(QFile::exists(dir.filePath("late.wav")));
        rig.engine.arrangerStandIn->notReady.clear();
        ASSERT_TRUE(rig.idleUntil([&] { return rig.on("IsBouncing"); }));
        ASSERT_TRUE(rig.idleUntil([&] { return !rig.on("IsBouncing"); }));
        const Audio late = readWav(dir.filePath("late.wav"));
        ASSERT_EQ(late.frames(), kLoopFrames);
        const int first = int(std::find_if(late.left.begin(), late.left.end(), [](float v) { return v != 0.0f; }) -
                              late.left.begin());
        EXPECT_NEAR(first, kLoopFrames / 16, 64) << "the first note, at a quarter beat";
        EXPECT_EQ(rig.device().engineGate().owner(), nullptr);

        rig.engine.controller->setReadyTimeout(std::chrono::milliseconds(200));
        rig.engine.arrangerStandIn->notReady = "Piano";
        rig.setText("OutputFileName", dir.filePath("never.wav"));
        rig.set("StartBouncing", true);
        ASSERT_TRUE(rig.idleUntil([&] { return rig.on("BouncingWasAborted"); }));
        EXPECT_EQ(rig.text("ProgressText"), "Bouncing could not start: Piano is not ready");
        EXPECT_FALSE(rig.on("IsBouncing"));
        EXPECT_EQ(rig.device().engineGate().owner(), nullptr) << "the engine free again";
        EXPECT_FALSE(QFile::exists(dir.filePath("never.wav")));

        // A start called off while it waits frees the engine as well.
        rig.engine.controller->setReadyTimeout(std::chrono::hours(1));
        rig.setText("OutputFileName", dir.filePath("off.wav"));
        rig.set("StartBouncing", true);
        for (int i = 0; i < 5; ++i)
            rig.engine.idle();
        rig.set("AbortBouncing", true);
        rig.engine.idle();
        EXPECT_EQ(rig.device().engineGate().owner(), nullptr) << "after the abort";
        EXPECT_FALSE(QFile::exists(dir.filePath("off.wav")));
    }
}

// A start that renders its own blocks takes the engine first: a sound-card
// block still inside (the card stopped right after it) ends before the
// first block of the start's own is rendered, and none runs beside it.
TEST(BounceController, AStartRenderingItsOwnBlocksWaitsForACardBlockStillInside)
{
    varnel::test::TempDir dir;
    ControllerRig rig;
    rig.engine.cardInIdle = false;
    threeChannels(rig.engine);
    rig.engine.controller->setReadyTimeout(std::chrono::hours(1));
    rig.engine.controller->setQuietBeforeRendering(std::chrono::milliseconds(0));
    rig.engine.arrangerStandIn->notReady = "Piano";
    std::atomic<bool> resumed{false};
    rig.device().engineGate().pausePoints().set([&](EngineGate::PausePoint point) {
        // The gate's first wait step: the card's block is still inside.
        if (point == EngineGate::PausePoint::ClaimWaiting && !resumed.exchange(true))
            rig.engine.client.pause.resume();
    });
    // Gone however the test ends: the hook holds this test's locals.
    const auto unhook = qScopeGuard([&] { rig.device().engineGate().pausePoints().set(nullptr); });
    rig.engine.client.pause.armAt(rig.engine.card.get(), 0);
    varnel::test::JoinedThread card([&] { rig.engine.client.pause.resume(); }, [&] { rig.engine.cardBlock(); });
    ASSERT_TRUE(rig.engine.client.pause.waitUntilPaused());

    rig.setText("OutputFileName", dir.filePath("after.wav"));
    rig.set("StartBouncing", true);
    for (int i = 0; i < 5; ++i)
        rig.engine.idle();
    card.join();
    EXPECT_TRUE(resumed.load()) << "the start waited for the card's block";
    EXPECT_GT(rig.engine.client.bounceBlocks.load(), 0);
    EXPECT_EQ(rig.engine.client.mostInside.load(), 1) << "never two threads in the engine";
    EXPECT_EQ(rig.engine.client.intruders.load(), 0);
    rig.engine.arrangerStandIn->notReady.clear();
    ASSERT_TRUE(rig.idleUntil([&] { return rig.on("IsBouncing"); }));
    ASSERT_TRUE(rig.idleUntil([&] { return !rig.on("IsBouncing"); }));
    EXPECT_EQ(readWav(dir.filePath("after.wav")).frames(), kLoopFrames);
}

// Nothing selected, or the instrument's preview clip, which the arranger
// draws no box for (a deleted clip leaves it selected): no clip is chosen.
// Exporting the clip asks nothing, starts nothing, and tells the user so.
TEST(BounceController, WithoutAChosenClipNothingIsAskedAndTheUserIsTold)
{
    for (const char* selected : {"", "Preview"}) {
        for (const char* request : {"StartBouncing", "StartExportByInstrument"}) {
            SCOPED_TRACE(std::string(request) + " with \"" + selected + "\" selected");
            ControllerRig rig;
            threeChannels(rig.engine);
            qobject_cast<StringTranslator*>(rig.engine.arrangerStandIn->selectedClip->translator())->setString(selected);
            rig.set(request, true);
            for (int i = 0; i < 5; ++i)
                rig.engine.idle();
            EXPECT_TRUE(rig.presenter.questions.isEmpty());
            EXPECT_EQ(rig.presenter.told, QStringList{"No clip is chosen: click the clip to export first"});
            EXPECT_FALSE(rig.on(request));
            EXPECT_FALSE(rig.on("IsBouncing"));
            EXPECT_FALSE(rig.on("IsExportingByInstrument"));
            EXPECT_EQ(rig.device().engineGate().owner(), nullptr);
        }
    }
}

// Instrument names holding the message's place markers ("%1", "%2", "%3")
// read in the progress as the user wrote them.
TEST(BounceController, NamesHoldingPlaceMarkersReadInTheProgressAsWritten)
{
    varnel::test::TempDir dir;
    ControllerRig rig;
    const QStringList names = {"Bass %3", "Lead %1", "%2 Pad"};
    for (int i = 0; i < names.size(); ++i)
        rig.engine.addInstrument(QString("Ch%1").arg(i + 1), names[i], {bounceNote(0.25 + i, 1.0 + i, 60)});
    rig.presenter.directoryAnswer = dir.path();
    struct Progress : Property::Observer
    {
        void stateChanged(Property* p) override
        {
            const QString text = p->translator()->string();
            if (text.startsWith("Creating Audio File"))
                seen << text;
        }
        QStringList seen;
    } progress;
    rig.property("ProgressText")->addObserver(&progress, false);
    const auto unobserve = qScopeGuard([&] { rig.property("ProgressText")->removeObserver(&progress); });
    {
        IdleTimer idle(rig);
        rig.set("StartExportByInstrument", true);
    }
    EXPECT_TRUE(rig.presenter.told.isEmpty()) << rig.presenter.told.join("\n").toStdString();
    EXPECT_EQ(progress.seen, QStringList({"Creating Audio File: Bass %3 1", "Creating Audio File: Lead %1 1",
                                          "Creating Audio File: %2 Pad 1"}));
}

} // namespace bouncecontrollertest

namespace enginebouncetest {

using namespace bouncetest;
using bouncecontrollertest::ControllerRig;

/// What sox's "stat" says of `seconds` of a file's left channel from
/// `start`. One channel alone: "stat" reads a stereo file's samples
/// interleaved, so two equal channels halve the differences it estimates
/// the frequency from and a tone reads 1/sqrt(2) of its pitch.
std::map<QString, double> soxStat(const QString& path, double start, double seconds)
{
    QProcess sox;
    sox.start("sox",
              {path, "-n", "remix", "1", "trim", QString::number(start), QString::number(seconds), "stat"});
    std::map<QString, double> values;
    if (!sox.waitForFinished(10000) || sox.exitCode() != 0)
        return values;
    for (const QString& line : QString::fromUtf8(sox.readAllStandardError()).split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0)
            values[line.left(colon).trimmed()] = line.mid(colon + 1).trimmed().toDouble();
    }
    return values;
}

/// A channel whose instrument is an engine patch playing a "Sampler" with
/// a sine rooted at C4 (made by sox): C5 over the second beat, C4 over the
/// last, held to the loop's end so that its release rings on after it.
qel::refptr<playbacktest::EnginePatchDSP> samplerSong(SongEngine& engine, const QString& sample)
{
    qel::refptr<playbacktest::EnginePatchDSP> dsp(new playbacktest::EnginePatchDSP(sample.toStdString()));
    engine.addInstrumentDSP("Ch1", "Sampler", {bounceNote(1.0, 2.0, 72), bounceNote(3.0, 4.0, 60)}, dsp.get());
    return dsp;
}

TEST(BounceController, AnEnginePatchsSamplerBouncesAtItsPitchAndLevelWithItsDecay)
{
    varnel::test::TempDir dir;
    const QString sample = dir.filePath("c4.wav");
    QProcess sox;
    sox.start("sox", {"-n", "-r", "44100", "-b", "16", sample, "synth", "2", "sine", "261.6256", "vol", "0.5"});
    ASSERT_TRUE(sox.waitForFinished(10000) && sox.exitCode() == 0) << "sox makes the sample";

    ControllerRig rig;
    auto dsp = samplerSong(rig.engine, sample);
    ASSERT_TRUE(dsp->ready());
    const QString path = dir.filePath("song.wav");
    rig.setText("OutputFileName", path);
    ASSERT_TRUE(rig.bounce());

    // The loop, then the last note's release until silence, and then no
    // more than the rest of that block.
    const long frames = soxFrames(path);
    const Audio bounced = readWav(path);
    ASSERT_EQ(frames, bounced.frames());
    int lastSound = 0;
    for (int f = 0; f < bounced.frames(); ++f) {
        if (std::abs(bounced.left[size_t(f)]) > 2.0f / 32768.0f)
            lastSound = f;
    }
    EXPECT_GT(lastSound, kLoopFrames + 100) << "the last note rings on after the loop";
    EXPECT_LE(frames - lastSound, kBlock);

    // The sample, rooted at C4, plays C5 over the second beat at twice its
    // frequency and C4 over the last at its own (sox rounds to whole Hz),
    // at the level the same song has when a sound card plays it.
    const std::map<QString, double> note = soxStat(path, 0.6, 0.3);
    const std::map<QString, double> c4 = soxStat(path, 1.6, 0.3);
    ASSERT_FALSE(note.empty());
    ASSERT_FALSE(c4.empty());
    EXPECT_NEAR(note.at("Rough   frequency"), 523.25, 1.0);
    EXPECT_NEAR(c4.at("Rough   frequency"), 261.63, 1.0);
    SongEngine live;
    live.selectSong(4.0);
    auto liveDsp = samplerSong(live, sample);
    live.cardInIdle = false;
    live.arranger->setClipPreview(live.song.get(), true);
    live.conductor->requestPrepare();
    std::vector<float> played;
    while (played.size() < size_t(0.9 * kRate)) {
        live.cardBlock();
        played.insert(played.end(), live.cardOut[0].begin(), live.cardOut[0].end());
        live.idle();
    }
    double sum = 0.0;
    const int from = int(0.6 * kRate);
    const int count = int(0.3 * kRate);
    for (int f = from; f < from + count; ++f)
        sum += double(played[size_t(f)]) * played[size_t(f)];
    const double liveRms = std::sqrt(sum / count);
    ASSERT_GT(liveRms, 0.01);
    EXPECT_NEAR(20.0 * std::log10(note.at("RMS     amplitude") / liveRms), 0.0, 0.5);
}

} // namespace enginebouncetest
