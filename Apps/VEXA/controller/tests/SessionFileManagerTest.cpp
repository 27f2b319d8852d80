// The session file manager: the registry of audio sources (use counts,
// undo and redo of sources, missing files, stretched names) and the media
// folders (transfers between session folders, the job list, imports, the
// clean-up at the end of the run).

#include "AudioSources/AudioSourceController.h"
#include "MediaRig.h"

#include "Session/SessionDialogs.h"

#include "SessionFileManager/FileOperationThread.h"
#include "SessionFileManager/ImportCopy.h"
#include "SessionFileManager/UnsavedImports.h"

#include "StateMap/StateSerializer.h"
#include "StateMap/StateTranslator/ChildListTranslator.h"
#include "TestSupport/EventWait.h"
#include "TestSupport/FileNameEncoding.h"
#include "TestSupport/Gate.h"
#include "TestSupport/KeyPresses.h"
#include "TestSupport/LinkTraps.h"
#include "TestSupport/MessageCapture.h"
#include "TestSupport/PointHold.h"
#include "TestSupport/SmallFileSystem.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/WorkFile.h"
#include "qelBase/NewFile.h"
#include "qelBase/Refusals.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QProcess>
#include <QWindow>
#include <qpa/qwindowsysteminterface.h>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <utility>

#include <sys/mount.h>
#include <unistd.h>

using mediatest::MediaRig;

namespace {

QStringList registered(MediaRig& rig)
{
    return controllers::entries(rig.state("RegisteredFiles"));
}

QStringList audioChildren(MediaRig& rig)
{
    return ChildListTranslator::namesOf(rig.map->property("/Client/SessionFileManager/Audio/children")->state());
}

} // namespace

// -- Audio sources -------------------------------------------------------------------

TEST(SessionFileManagerSources, ASharedSourceGoesWithItsLastUser)
{
    MediaRig rig;
    AudioSourceController& source = rig.addSource("loop.wav");
    const QString id = QString::fromStdString(source.name());
    ASSERT_NE(rig.manager->audioSource(id), nullptr);
    ASSERT_NE(rig.manager->audioSource(id), nullptr);
    EXPECT_EQ(source.users(), 2);

    rig.manager->releaseAudioSource(id);
    EXPECT_TRUE(rig.manager->audioNode()->hasChild(id.toStdString()));
    EXPECT_TRUE(registered(rig).contains("Audio Files/loop.wav"));

    rig.manager->releaseAudioSource(id);
    EXPECT_FALSE(rig.manager->audioNode()->hasChild(id.toStdString()));
    EXPECT_FALSE(registered(rig).contains("Audio Files/loop.wav"));
    EXPECT_TRUE(rig.manager->audioSources().empty());
    EXPECT_FALSE(audioChildren(rig).contains(id));
}

TEST(SessionFileManagerSources, UnknownIdsAreNoSources)
{
    MediaRig rig;
    EXPECT_EQ(rig.manager->audioSource("{nothing}"), nullptr);
    rig.manager->releaseAudioSource("{nothing}");
    EXPECT_FALSE(rig.manager->hasMissingAudioFiles());
}

TEST(SessionFileManagerSources, UndoAndRedoOfACreationKeepTheId)
{
    MediaRig rig;
    const int steps = rig.undo.count();
    rig.undo.beginMacro("Create");
    AudioSourceController* created = rig.manager->createAudioSource();
    rig.undo.endMacro();
    const std::string id = created->name();
    ASSERT_EQ(rig.undo.count(), steps + 1);

    rig.undo.undo();
    EXPECT_FALSE(rig.manager->audioNode()->hasChild(id));
    EXPECT_TRUE(rig.manager->audioSources().empty());

    rig.undo.redo();
    ASSERT_TRUE(rig.manager->audioNode()->hasChild(id));
    ASSERT_EQ(rig.manager->audioSources().size(), 1u);
    EXPECT_EQ(rig.manager->audioSources().front()->name(), id);
    EXPECT_TRUE(audioChildren(rig).contains(QString::fromStdString(id)));
}

TEST(SessionFileManagerSources, TheAudioNodeCannotBeRemoved)
{
    MediaRig rig;
    EXPECT_FALSE(rig.manager->removeChildNode(rig.manager->audioNode()));
    EXPECT_EQ(rig.manager->child("Audio"), rig.manager->audioNode());
}

TEST(SessionFileManagerSources, StretchedCopiesGetNamesOfTheirOwn)
{
    mediatest::FakeStretchScope fake;
    MediaRig rig;
    ASSERT_TRUE(mediatest::writeWav(rig.audioFile("loop.wav"), 100));
    ASSERT_TRUE(mediatest::writeWav(rig.audioFile("0.5_loop.wav"), 51));
    EXPECT_EQ(rig.manager->stretchedFilePath("loop.wav", 0.5), "Audio Files/0.5_loop.wav");
    EXPECT_EQ(rig.manager->stretchedFilePath("loop.wav", 4.0 / 3.0), "");

    qel::refptr<TimeStretchTask> first = rig.manager->createTimeStretchTask("loop.wav", 0.5, nullptr);
    EXPECT_EQ(QFileInfo(first->destinationPath()).fileName(), "0.5_(1)_loop.wav");
    rig.runTasks();
    qel::refptr<TimeStretchTask> second = rig.manager->createTimeStretchTask("loop.wav", 0.5, nullptr);
    EXPECT_EQ(QFileInfo(second->destinationPath()).fileName(), "0.5_(2)_loop.wav");
    qel::refptr<TimeStretchTask> third = rig.manager->createTimeStretchTask("loop.wav", 4.0 / 3.0, nullptr);
    EXPECT_EQ(QFileInfo(third->destinationPath()).fileName(), "1.33333_loop.wav");
    rig.runTasks();
}

// A copy's name is "<prefix>_<name>", numbered while that is taken; the
// prefix and the name are taken as they are, markers of a format included.
TEST(SessionFileManagerSources, ACopysNameKeepsItsPrefixAndNameAsTheyAre)
{
    varnel::test::TempDir dir;
    const struct
    {
        const char* prefix;
        const char* name;
    } rows[] = {
        {"%1", "take.wav"}, {"%2", "take.wav"}, {"%L1", "take.wav"}, {"a%1b%2c%3", "%1 %2 %L2.wav"},
        {"Import", "%2_(%1).wav"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.prefix);
        const QString prefix = QString::fromUtf8(row.prefix);
        const QString name = QString::fromUtf8(row.name);
        const QString first = prefix + "_" + name;
        EXPECT_EQ(SessionFileManager::uniqueName(dir.path(), prefix, name).toStdString(), first.toStdString());
        // Taken, and taken once more: the numbered names.
        for (int n = 1; n <= 2; ++n) {
            dir.writeFile(n == 1 ? first : QStringLiteral("%1_(1)_%2").arg(prefix, name), "taken");
            EXPECT_EQ(SessionFileManager::uniqueName(dir.path(), prefix, name).toStdString(),
                      (prefix + "_(" + QString::number(n) + ")_" + name).toStdString());
        }
    }
}

// -- Media folders -------------------------------------------------------------------

namespace {

/// Runs events until `count` jobs are listed, each with its result.
bool waitForTransfers(MediaRig& rig, int count)
{
    return varnel::test::processEventsUntil([&] {
        const QStringList jobs = controllers::entries(rig.state("Jobs"));
        const bool ended = std::all_of(jobs.begin(), jobs.end(), [](const QString& j) { return !j.startsWith("  "); });
        return jobs.size() == count && controllers::integer(rig.state("Busy")) == 0 && ended;
    });
}

QString cacheFile(const QString& relative)
{
    return QDir(SessionFileManager::cacheFolder()).filePath(relative);
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

/// An unsaved session with `files` registered in the cache's media folders.
void startUnsaved(MediaRig& rig, const QStringList& files)
{
    controllers::setText(rig.sessionFolder.get(), QString());
    for (const QString& file : files) {
        writeFile(cacheFile(file), file.toUtf8());
        rig.manager->registerFile(file);
    }
}

} // namespace

TEST(SessionFileManagerFolders, MediaMoveIntoTheFirstPackageAndAreCopiedToTheNext)
{
    MediaRig rig;
    const QStringList files = {"Audio Files/a.wav", "Exported Clips/b.wav", "Elsewhere/c.wav"};
    startUnsaved(rig, files);
    EXPECT_EQ(rig.audioFolder(), cacheFile("Audio Files"));

    controllers::setText(rig.sessionFolder.get(), rig.packageFolder("First"));
    EXPECT_EQ(rig.audioFolder(), rig.packageFolder("First") + "/Audio Files");
    ASSERT_TRUE(waitForTransfers(rig, 2));
    for (const QString& file : files.mid(0, 2)) {
        EXPECT_EQ(readFile(QDir(rig.packageFolder("First")).filePath(file)), file.toUtf8());
        EXPECT_FALSE(QFileInfo::exists(cacheFile(file))) << file.toStdString();
    }
    EXPECT_TRUE(QFileInfo::exists(cacheFile("Elsewhere/c.wav")));
    const QStringList jobs = controllers::entries(rig.state("Jobs"));
    ASSERT_EQ(jobs.size(), 2);
    EXPECT_TRUE(jobs[0].startsWith("+ Copying ")) << jobs[0].toStdString();

    controllers::setText(rig.sessionFolder.get(), rig.packageFolder("Second"));
    ASSERT_TRUE(waitForTransfers(rig, 2));
    for (const QString& file : files.mid(0, 2)) {
        EXPECT_EQ(readFile(QDir(rig.packageFolder("Second")).filePath(file)), file.toUtf8());
        EXPECT_EQ(readFile(QDir(rig.packageFolder("First")).filePath(file)), file.toUtf8());
    }
    EXPECT_TRUE(controllers::entries(rig.state("Jobs")).at(0).startsWith("+ Copying "));

    // The same folder again, and back to an unsaved session: nothing moves.
    controllers::setText(rig.sessionFolder.get(), rig.packageFolder("Second"));
    controllers::setText(rig.sessionFolder.get(), QString());
    ASSERT_TRUE(waitForTransfers(rig, 0));
    EXPECT_TRUE(controllers::entries(rig.state("Jobs")).isEmpty());
    EXPECT_TRUE(QFileInfo::exists(QDir(rig.packageFolder("Second")).filePath("Audio Files/a.wav")));

    rig.manager->idle();
    EXPECT_EQ(controllers::normalized(rig.state("MoveProgress")), 1.0f);
}

// A take of more than 2 GiB (a long recording, a float copy of a long
// import) is copied whole into the next package: its bytes are counted past
// what 32 bits hold. The take is sparse but for its last bytes, which the
// copy must reach.
TEST(SessionFileManagerFolders, ATakeOfMoreThanTwoGibibytesIsCopiedWholeIntoTheNextPackage)
{
    constexpr qint64 kTake = (qint64(1) << 31) + 4099;
    varnel::test::SmallFileSystem disk(kTake + (8 << 20), varnel::test::SmallFileSystem::Way::Here);
    if (!disk.isValid())
        GTEST_SKIP() << disk.whyNot().toStdString();
    MediaRig rig;
    const QString first = disk.filePath("First.vnsp");
    const QString second = disk.filePath("Second.vnsp");
    controllers::setText(rig.sessionFolder.get(), first);
    const QString take = first + "/Audio Files/long.wav";
    ASSERT_TRUE(QDir().mkpath(QFileInfo(take).absolutePath()));
    {
        QFile out(take);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly) && out.resize(kTake - 4) && out.seek(kTake - 4) &&
                    out.write("end.") == 4);
    }
    rig.manager->registerFile("Audio Files/long.wav");
    controllers::setText(rig.sessionFolder.get(), second);
    ASSERT_TRUE(waitForTransfers(rig, 1));
    const QStringList jobs = controllers::entries(rig.state("Jobs"));
    EXPECT_TRUE(jobs.at(0).startsWith("+ Copying ")) << jobs.at(0).toStdString();
    QFile copy(second + "/Audio Files/long.wav");
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly)) << "no copy";
    EXPECT_EQ(copy.size(), kTake);
    ASSERT_TRUE(copy.seek(kTake - 4));
    EXPECT_EQ(copy.read(4), QByteArray("end."));
}

TEST(SessionFileManagerFolders, AFailedMoveKeepsItsSourceAlsoPastTheEndOfTheRun)
{
    MediaRig rig;
    QString kept;
    QString dropped;
    {
        startUnsaved(rig, {"Audio Files/a.wav"});
        QDir().mkpath(cacheFile("Exported Clips/sub"));
        // A package whose "Audio Files" cannot be a folder.
        writeFile(rig.packageFolder("Broken") + "/Audio Files", "not a folder");
        varnel::test::MessageCapture messages;
        controllers::setText(rig.sessionFolder.get(), rig.packageFolder("Broken"));
        ASSERT_TRUE(waitForTransfers(rig, 1));
        EXPECT_TRUE(messages.saw("Couldn't create audio file folder !"));
        const QStringList jobs = controllers::entries(rig.state("Jobs"));
        ASSERT_EQ(jobs.size(), 1);
        EXPECT_TRUE(jobs[0].startsWith("- Copying ")) << jobs[0].toStdString();
        kept = cacheFile("Audio Files/a.wav");
        dropped = cacheFile("Audio Files/unregistered.wav");
        writeFile(dropped, "x");
        EXPECT_EQ(readFile(kept), "Audio Files/a.wav");
    }
    rig.manager = nullptr;
    // The run's end empties the cache, but not of the only copy.
    EXPECT_TRUE(QFileInfo::exists(kept));
    EXPECT_FALSE(QFileInfo::exists(dropped));
}

// A stop of the transfers while a file is being copied (a quit while a Save
// As waits for them; the file thread held mid-copy) ends them at once: the
// file being copied goes with its work file, and the batch ends as a failed
// one does: the copy that had arrived goes again, the target folder's own
// file of that name is back, every source stays whole where it was, and each
// job left is marked cancelled.
TEST(SessionFileManagerFolders, AStopMidCopyEndsTheBatchAsAFailedOneAndLeavesNoWorkFile)
{
    MediaRig rig;
    const QString from = rig.packageFolder("A");
    const QString to = rig.packageFolder("B");
    // A short take copied whole before the long one, whose copy takes a step
    // for each 4 KiB.
    const QByteArray shortTake = "a short take";
    const QByteArray longTake(1 << 20, 'x');
    writeFile(from + "/Audio Files/short.wav", shortTake);
    writeFile(from + "/Audio Files/long.wav", longTake);
    writeFile(to + "/Audio Files/short.wav", "the other session's take");
    for (const char* name : {"Audio Files/short.wav", "Audio Files/long.wav"})
        rig.manager->registerFile(name);

    // Held once the long take's copy has begun.
    FileOperationThread* worker = rig.manager->fileThread();
    const QString longCopy = to + "/Audio Files/long.wav";
    varnel::test::Gate held;
    varnel::test::Gate letGo;
    std::atomic<bool> stopAsked{false};
    std::atomic<int> stepsAfterTheStop{0};
    worker->pauseSlot().set([&](FileOperationThread::PausePoint point) {
        if (point != FileOperationThread::PausePoint::AfterStep)
            return;
        if (stopAsked.load())
            ++stepsAfterTheStop;
        else if (!held.isOpen() && !varnel::test::workFilesBeside(longCopy).isEmpty()) {
            held.open();
            EXPECT_TRUE(letGo.wait()) << "the worker was never let go";
        }
    });
    // The slot is set only while the worker is idle: once its batch ended.
    const auto release = qScopeGuard([&] {
        letGo.open();
        waitForTransfers(rig, 2);
        worker->pauseSlot().set({});
    });
    controllers::setText(rig.sessionFolder.get(), to);
    ASSERT_TRUE(held.wait()) << "the long take's copy never began";
    controllers::setOn(rig.state("StopTransfers"), true);
    stopAsked = true;
    letGo.open();
    ASSERT_TRUE(waitForTransfers(rig, 2));

    EXPECT_LT(stepsAfterTheStop.load(), 16) << "steps of the copy after the stop, of 256";
    const QStringList jobs = controllers::entries(rig.state("Jobs"));
    ASSERT_EQ(jobs.size(), 2);
    EXPECT_TRUE(jobs[0].startsWith("+ Copying short.wav")) << jobs[0].toStdString();
    EXPECT_TRUE(jobs[1].startsWith("* Copying long.wav")) << jobs[1].toStdString();
    EXPECT_EQ(QDir(to + "/Audio Files").entryList(QDir::Files | QDir::Hidden), QStringList{"short.wav"});
    EXPECT_EQ(readFile(to + "/Audio Files/short.wav"), "the other session's take");
    EXPECT_EQ(readFile(from + "/Audio Files/short.wav"), shortTake);
    EXPECT_TRUE(readFile(from + "/Audio Files/long.wav") == longTake);
    EXPECT_FALSE(rig.manager->stopTransfers()) << "a batch still under way";
}

TEST(SessionFileManagerFolders, LinksNeverTakeAReadOrAWriteOutsideThePackage)
{
    // A package someone sent: one take is a link to a file outside it, one
    // a link to a take inside it, and the next package's "Audio Files" is a
    // link to a folder outside.
    MediaRig rig;
    const QString outside = rig.dir.filePath("Outside");
    writeFile(outside + "/secret.txt", "not the session's");
    QDir().mkpath(outside + "/Folder");
    const QString first = rig.packageFolder("First");
    writeFile(first + "/Audio Files/own.wav", "own");
    ASSERT_TRUE(QFile::link(outside + "/secret.txt", first + "/Audio Files/secret.wav"));
    ASSERT_TRUE(QFile::link(first + "/Audio Files/own.wav", first + "/Audio Files/alias.wav"));
    controllers::setText(rig.sessionFolder.get(), first);
    for (const char* name : {"own.wav", "secret.wav", "alias.wav"})
        rig.manager->registerFile(QString("Audio Files/") + name);
    EXPECT_TRUE(rig.manager->createReaderForAudioFile("secret.wav").get() == nullptr);
    EXPECT_EQ(SessionAudioFiles::pathInside(first, "Audio Files/alias.wav"), first + "/Audio Files/alias.wav");
    EXPECT_EQ(SessionAudioFiles::pathInside(first, "Audio Files/secret.wav"), QString());

    // Save As: the package's own files go along (a link inside it as the
    // file it names), the link to outside not.
    const QString second = rig.packageFolder("Second");
    controllers::setText(rig.sessionFolder.get(), second);
    ASSERT_TRUE(waitForTransfers(rig, 2));
    EXPECT_EQ(readFile(second + "/Audio Files/own.wav"), "own");
    EXPECT_EQ(readFile(second + "/Audio Files/alias.wav"), "own");
    EXPECT_FALSE(QFileInfo(second + "/Audio Files/alias.wav").isSymLink());
    EXPECT_FALSE(QFileInfo::exists(second + "/Audio Files/secret.wav"));

    // A package whose media folder leads outside: not used, nothing is
    // copied or imported into it.
    const QString third = rig.packageFolder("Third");
    QDir().mkpath(third);
    ASSERT_TRUE(QFile::link(outside + "/Folder", third + "/Audio Files"));
    controllers::setText(rig.sessionFolder.get(), third);
    ASSERT_TRUE(waitForTransfers(rig, 0));
    EXPECT_EQ(rig.audioFolder(), QString());
    const QString source = rig.dir.filePath("import.wav");
    ASSERT_TRUE(mediatest::writeWav(source, 100));
    rig.manager->permitImport(source);
    controllers::setText(rig.state("ImportAudioFile"), source);
    EXPECT_TRUE(QDir(outside + "/Folder").entryList(QDir::Files).isEmpty());
    // Nor is a take recorded into it.
    AudioSourceController* take = rig.manager->createAudioSource();
    ASSERT_NE(take, nullptr);
    take->prepareRecording(1);
    EXPECT_EQ(take->recorderDelegate(), nullptr);
    EXPECT_TRUE(QDir(outside + "/Folder").entryList(QDir::Files).isEmpty());
}

TEST(SessionFileManagerFolders, AnImportTakesNoNameALinkHolds)
{
    // A package someone sent holds links under the names an import would
    // take: its copy goes under the next name nothing holds.
    MediaRig rig;
    const QString package = rig.packageFolder("Shared");
    QDir().mkpath(package + "/Audio Files");
    controllers::setText(rig.sessionFolder.get(), package);
    varnel::test::LinkTraps traps(package + "/Audio Files", "Import_take.wav", "Import_(1)_take.wav");
    ASSERT_TRUE(traps.laid());
    const QString source = rig.dir.filePath("take.wav");
    ASSERT_TRUE(mediatest::writeWav(source, 100));
    rig.manager->permitImport(source);
    controllers::setText(rig.state("ImportAudioFile"), source);
    EXPECT_TRUE(varnel::test::LinkTraps::replacedByFile(package + "/Audio Files/Import_(2)_take.wav"));
    for (const varnel::test::LinkTraps::Trap& trap : traps.all())
        EXPECT_TRUE(QFileInfo(trap.name).isSymLink()) << trap.kind;
    EXPECT_TRUE(traps.untouched());
}

TEST(SessionFileManagerFolders, TheEndOfTheRunEmptiesTheCachesAudioAndKeepsTheUsersExports)
{
    MediaRig rig;
    startUnsaved(rig, {"Audio Files/a.wav", "Exported Clips/b.wav"});
    writeFile(cacheFile("Exported Clips/unregistered.wav"), "x");
    QDir().mkpath(cacheFile("Audio Files/kept folder"));
    const QString folder = cacheFile("Audio Files/kept folder");
    rig.manager = nullptr;
    EXPECT_TRUE(QDir(folder).exists());
    EXPECT_FALSE(QFileInfo::exists(cacheFile("Audio Files/a.wav")));
    // An exported clip is the user's file, saved with the song or not.
    EXPECT_TRUE(QFileInfo::exists(cacheFile("Exported Clips/b.wav")));
    EXPECT_TRUE(QFileInfo::exists(cacheFile("Exported Clips/unregistered.wav")));
}

TEST(SessionFileManagerFolders, EachTransferHasAJobLineAndCountsAsBusy)
{
    MediaRig rig;
    for (const char* job : {"Moving a to b", "Moving c to d", "Moving e to f"})
        rig.manager->jobAdded(job);
    EXPECT_EQ(controllers::integer(rig.state("Busy")), 3);
    EXPECT_EQ(controllers::entries(rig.state("Jobs")),
              (QStringList{"  Moving a to b", "  Moving c to d", "  Moving e to f"}));
    rig.manager->jobFinished("Moving c to d");
    rig.manager->jobFailed("Moving a to b");
    rig.manager->jobCanceled("Moving e to f");
    EXPECT_EQ(controllers::integer(rig.state("Busy")), 0);
    EXPECT_EQ(controllers::entries(rig.state("Jobs")),
              (QStringList{"- Moving a to b", "+ Moving c to d", "* Moving e to f"}));
}

TEST(SessionFileManagerFolders, ResetEmptiesTheFileAndJobLists)
{
    MediaRig rig;
    rig.manager->registerFile("Audio Files/a.wav");
    rig.manager->registerFile("Audio Files/a.wav");
    EXPECT_EQ(registered(rig), QStringList{"Audio Files/a.wav"});
    rig.manager->unregisterFile("Audio Files/none.wav");
    EXPECT_EQ(registered(rig), QStringList{"Audio Files/a.wav"});
    rig.manager->jobAdded("Copying x to y");
    rig.manager->reset();
    EXPECT_TRUE(registered(rig).isEmpty());
    EXPECT_TRUE(controllers::entries(rig.state("Jobs")).isEmpty());
}

// -- Imports ------------------------------------------------------------------------------

namespace {

/// Asks for an import of `path`, as the program's own dialog does.
void import(MediaRig& rig, const QString& path, bool picked = true)
{
    if (picked)
        rig.manager->permitImport(path);
    controllers::setText(rig.state("ImportAudioFile"), path);
}

/// Every value a normalised state takes.
struct ValueLog : Property::Observer
{
    void stateChanged(Property* property) override { values.push_back(controllers::normalized(property)); }
    std::vector<float> values;
};

bool sox(const QStringList& arguments)
{
    QProcess process;
    process.start("sox", arguments);
    return process.waitForFinished(20000) && process.exitCode() == 0;
}

} // namespace

TEST(SessionFileManagerImport, ASoxWavBecomesAFloatCopyWithItsSourceAndClip)
{
    MediaRig rig;
    const QString original = rig.dir.filePath("take.wav");
    ASSERT_TRUE(sox({"-n", "-r", "44100", "-c", "2", "-b", "16", original, "synth", "0.5", "sine", "440", "sine",
                     "660", "gain", "-6"}));
    ValueLog progress;
    rig.state("ImportProgress")->addObserver(&progress, false);
    import(rig, original);
    rig.state("ImportProgress")->removeObserver(&progress);

    const QString copy = rig.audioFile("Import_take.wav");
    EXPECT_EQ(controllers::text(rig.state("AudioFileImported")), copy);
    EXPECT_EQ(controllers::text(rig.createAudioClip.get()), "Import_take.wav");
    EXPECT_EQ(controllers::integer(rig.state("Busy")), 0);
    EXPECT_EQ(controllers::text(rig.state("ImportAudioFile")), "");
    ASSERT_FALSE(progress.values.empty());
    EXPECT_EQ(progress.values.front(), 0.0f);
    EXPECT_EQ(*std::max_element(progress.values.begin(), progress.values.end()), 1.0f);
    EXPECT_TRUE(std::is_sorted(progress.values.begin(),
                               std::max_element(progress.values.begin(), progress.values.end())));
    EXPECT_EQ(progress.values.back(), 0.0f);

    qel::refptr<wavFileReader> in(new wavFileReader(std::filesystem::u8path(original.toStdString())));
    qel::refptr<wavFileReader> out(new wavFileReader(std::filesystem::u8path(copy.toStdString())));
    EXPECT_EQ(out->bitsPerSample(), 32);
    ASSERT_EQ(out->channels(), 2);
    EXPECT_EQ(out->sampleRate(), 44100);
    ASSERT_EQ(out->lengthInFrames(), 22050);
    std::vector<float> a(44100), b(44100);
    ASSERT_EQ(in->read(a.data(), 0, 44100), 44100);
    ASSERT_EQ(out->read(b.data(), 0, 44100), 44100);
    EXPECT_EQ(a, b);

    AudioSourceController* source = dynamic_cast<AudioSourceController*>(rig.manager->audioNode()->child("Import_take.wav"));
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(controllers::text(rig.sourceState(*source, "FileName")), "Import_take.wav");
    EXPECT_EQ(source->audioSource()->length(), 22050);
    EXPECT_TRUE(registered(rig).contains("Audio Files/Import_take.wav"));
}

TEST(SessionFileManagerImport, TheManagerIsImportingWhileAFinishedImportMakesItsSourceAndClip)
{
    MediaRig rig;
    const QString original = rig.dir.filePath("take.wav");
    ASSERT_TRUE(sox({"-n", "-r", "44100", "-c", "1", "-b", "16", original, "synth", "0.1", "sine", "440"}));
    // What the manager says when the copy is written, and when the clip is
    // asked for.
    struct Watch : Property::Observer
    {
        explicit Watch(SessionFileManager& m) : manager(m) {}
        void stateChanged(Property* property) override
        {
            seen.push_back({controllers::text(property), manager.isImporting()});
        }
        SessionFileManager& manager;
        std::vector<std::pair<QString, bool>> seen;
    };
    Watch copied(*rig.manager);
    Watch clip(*rig.manager);
    rig.state("AudioFileImported")->addObserver(&copied, false);
    rig.createAudioClip->addObserver(&clip, false);
    EXPECT_FALSE(rig.manager->isImporting());
    import(rig, original);
    rig.state("AudioFileImported")->removeObserver(&copied);
    rig.createAudioClip->removeObserver(&clip);
    EXPECT_EQ(copied.seen, (std::vector<std::pair<QString, bool>>{{rig.audioFile("Import_take.wav"), false}}));
    EXPECT_EQ(clip.seen, (std::vector<std::pair<QString, bool>>{{"Import_take.wav", true}}));
    EXPECT_FALSE(rig.manager->isImporting());
}

TEST(SessionFileManagerImport, AnImportNeverReplacesAnEarlierOne)
{
    MediaRig rig;
    const QString original = rig.dir.filePath("x.wav");
    ASSERT_TRUE(mediatest::writeWav(original, 100));
    for (const QString& taken : {"Import_x.wav", "Import_(1)_x.wav", "Import_(2)_x.wav"})
        ASSERT_TRUE(mediatest::writeWav(rig.audioFile(taken), 10));
    import(rig, original);
    EXPECT_EQ(controllers::text(rig.createAudioClip.get()), "Import_(3)_x.wav");
    EXPECT_EQ(QFileInfo(rig.audioFile("Import_(3)_x.wav")).size() > 0, true);
}

namespace {

struct ImportNameCase
{
    const char* name;
    const char* codec;
    /// The names of the files imported one after the other, in the file
    /// system's bytes.
    std::vector<QByteArray> files;
};

void PrintTo(const ImportNameCase& c, std::ostream* out)
{
    *out << c.name;
}

class ImportNames : public ::testing::TestWithParam<ImportNameCase>
{
};

// A name of 249 to 255 bytes leaves no room for the prefix: it is cut short
// in its stem (two such names still get two files); a name that is no UTF-8
// is the file system's own.
const ImportNameCase kImportNames[] = {
    {"of249Bytes", "UTF-8", {QByteArray(245, 'a') + ".wav"}},
    {"of255BytesWithTwoByteLetters", "UTF-8", {QByteArray(50, 'b') + QByteArray(100, '\0').replace('\0', "\xc3\xa9") + QByteArray(1, 'b') + ".wav"}},
    {"twoThatDifferOnlyAtTheirEnds", "UTF-8", {QByteArray(250, 'c') + "1.wav", QByteArray(250, 'c') + "2.wav"}},
    {"thatIsNoUtf8", "ISO-8859-1", {"\xff\xfe.wav"}},
};

TEST_P(ImportNames, EachFileImportsUnderANameTheFolderTakes)
{
    const ImportNameCase& c = GetParam();
    const varnel::test::FileNameEncoding encoding(c.codec);
    MediaRig rig;
    QStringList targets;
    for (size_t n = 0; n < c.files.size(); ++n) {
        // Written under a plain name, then given the bytes of the case.
        const QString plain = rig.dir.filePath(QString("plain%1.wav").arg(n));
        ASSERT_TRUE(mediatest::writeWav(plain, 100 + int(n)));
        const QByteArray raw = QFile::encodeName(rig.dir.path()) + '/' + c.files[n];
        ASSERT_EQ(::rename(QFile::encodeName(plain).constData(), raw.constData()), 0) << raw.toStdString();
        varnel::test::MessageCapture log;
        import(rig, QFile::decodeName(raw));
        const QString target = controllers::text(rig.createAudioClip.get());
        ASSERT_TRUE(target.startsWith("Import_")) << log.messages().join('\n').toStdString();
        EXPECT_LE(QFile::encodeName(target).size(), 255);
        EXPECT_TRUE(target.endsWith(".wav"));
        targets << target;
        // The copy holds the file's own frames.
        qel::refptr<wavFileReader> copy(
            new wavFileReader(std::filesystem::path(QFile::encodeName(rig.audioFile(target)).toStdString())));
        EXPECT_EQ(copy->lengthInFrames(), 100 + int(n)) << target.toStdString();
        controllers::setText(rig.createAudioClip.get(), QString());
    }
    targets.removeDuplicates();
    EXPECT_EQ(size_t(targets.size()), c.files.size());
}

INSTANTIATE_TEST_SUITE_P(LongAndForeign, ImportNames, ::testing::ValuesIn(kImportNames),
                         [](const ::testing::TestParamInfo<ImportNameCase>& info) { return info.param.name; });

} // namespace

TEST(SessionFileManagerImport, RefusedImportsWriteNothing)
{
    MediaRig rig;
    const QString text = rig.dir.writeFile("notes.txt", "not audio");
    const QString wav = rig.dir.filePath("x.wav");
    ASSERT_TRUE(mediatest::writeWav(wav, 100));
    struct Case
    {
        const char* name;
        QString path;
        bool picked;
        const char* warning;
    };
    for (const Case& c : {Case{"not a WAV", text, true, "unsupported format"},
                          Case{"not picked by the user", wav, false, "did not pick"}}) {
        SCOPED_TRACE(c.name);
        varnel::test::MessageCapture messages;
        import(rig, c.path, c.picked);
        EXPECT_TRUE(messages.saw(c.warning));
        EXPECT_EQ(controllers::integer(rig.state("Busy")), 0);
        EXPECT_TRUE(QDir(rig.audioFolder()).entryList(QDir::Files).isEmpty());
        EXPECT_EQ(controllers::text(rig.createAudioClip.get()), "");
        EXPECT_TRUE(rig.manager->audioSources().empty());
    }
    // A permission is used once.
    import(rig, wav);
    controllers::setText(rig.createAudioClip.get(), QString());
    import(rig, wav, false);
    EXPECT_EQ(controllers::text(rig.createAudioClip.get()), "");
}

// An import that cannot be made tells the user which file and why, after
// the request has returned (no modal box inside it), and leaves no copy,
// source or clip. One the user never picked is no user's doing: the log
// only.
/// The messages shown; nothing else is asked of it here.
class MessageLog : public SessionDialogs
{
public:
    QString openFileName(const QString&, const QString&) override { return {}; }
    QString saveFileName(const QString&, const QString&, const QString&, bool*) override { return {}; }
    Answer warning(const QString&, const QString&, const QString&, const QString&, const QString&) override
    {
        return ThirdButton;
    }
    void message(const QString& title, const QString& text) override { shown.append({title, text}); }
    void activateMainWindow() override {}

    QList<QPair<QString, QString>> shown;
};

TEST(SessionFileManagerImport, AFileThatCannotBeImportedIsNamedToTheUserWithTheReason)
{
    MediaRig rig;
    MessageLog dialogs;
    rig.manager->setDialogs(&dialogs);
    const varnel::test::FileNameEncoding utf8("UTF-8");
    const QString text = rig.dir.writeFile("notes.wav", "not audio");
    const QString cut = rig.dir.filePath("cut.wav");
    ASSERT_TRUE(mediatest::writeWav(cut, 4000));
    // The float file's header is 58 bytes.
    ASSERT_TRUE(QFile(cut).resize(58 + 8 * 1000));
    // A header and no audio after it.
    const QString empty = rig.dir.filePath("empty.wav");
    ASSERT_TRUE(mediatest::writeWav(empty, 0));
    // Bytes ff fe, no UTF-8: the name the program reads names no file.
    const QByteArray foreign = QFile::encodeName(rig.dir.path()) + "/\xff\xfe.wav";
    const QString plain = rig.dir.filePath("plain.wav");
    ASSERT_TRUE(mediatest::writeWav(plain, 100));
    ASSERT_EQ(::rename(QFile::encodeName(plain).constData(), foreign.constData()), 0);
    // The temporary folder cannot remove what it cannot name.
    const auto removeForeign = qScopeGuard([&foreign] { ::unlink(foreign.constData()); });
    const QString undecodable = QFile::decodeName(foreign);
    ASSERT_TRUE(undecodable.contains(QChar::ReplacementCharacter));
    QDir(rig.dir.path()).mkpath("folder.wav");
    struct Case
    {
        QString path;
        const char* why;
    };
    const Case cases[] = {
        {text, "it is not an audio file this program reads (an unsupported format)"},
        {rig.dir.filePath("gone.wav"), "there is no such file"},
        {undecodable, "its name holds characters this system cannot spell; rename the file and try again"},
        {empty, "it holds no audio"},
        {cut, "it ends before the audio its header announces (the file is truncated)"},
        {rig.dir.filePath("folder.wav"), "it is not a file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        dialogs.shown.clear();
        import(rig, c.path);
        EXPECT_TRUE(dialogs.shown.isEmpty()) << "not inside the request";
        QCoreApplication::processEvents();
        ASSERT_EQ(dialogs.shown.size(), 1);
        EXPECT_EQ(dialogs.shown[0].first, "Import Audio");
        EXPECT_EQ(dialogs.shown[0].second.toStdString(), (c.path + " could not be imported: " + c.why + ".").toStdString());
        EXPECT_EQ(controllers::integer(rig.state("Busy")), 0);
        EXPECT_TRUE(QDir(rig.audioFolder()).entryList(QDir::Files).isEmpty());
        EXPECT_EQ(controllers::text(rig.createAudioClip.get()), "");
        EXPECT_TRUE(rig.manager->audioSources().empty());
    }
    dialogs.shown.clear();
    import(rig, text, false);
    QCoreApplication::processEvents();
    EXPECT_TRUE(dialogs.shown.isEmpty());
    rig.manager->setDialogs(nullptr);
}

// A file whose writer never came back to its sizes (a crash, a file still
// being written) is imported with every frame it holds, as other programs
// read it; before, its copy was empty.
TEST(SessionFileManagerImport, AFileWithPlaceholderSizesIsImportedToItsEnd)
{
    MediaRig rig;
    const QString open = rig.dir.filePath("open.wav");
    ASSERT_TRUE(mediatest::writeWav(open, 3000));
    QFile file(open);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    // The float file's data size.
    ASSERT_TRUE(file.seek(54));
    ASSERT_EQ(file.write(QByteArray(4, '\xff')), 4);
    file.close();
    import(rig, open);
    const QString copy = rig.audioFile("Import_open.wav");
    ASSERT_EQ(controllers::text(rig.createAudioClip.get()), "Import_open.wav");
    qel::refptr<wavFileReader> reader(new wavFileReader(std::filesystem::u8path(copy.toStdString())));
    EXPECT_EQ(reader->lengthInFrames(), 3000);
}

TEST(SessionFileManagerImport, AFileShorterThanItsHeaderEndsTheImportWithoutACopy)
{
    MediaRig rig;
    const QString cut = rig.dir.filePath("cut.wav");
    ASSERT_TRUE(mediatest::writeWav(cut, 40000));
    QFile file(cut);
    ASSERT_TRUE(file.resize(44 + 8 * 25000)); // the header still says 40000 frames
    varnel::test::MessageCapture messages;
    import(rig, cut);
    EXPECT_TRUE(messages.saw("truncated"));
    EXPECT_FALSE(QFileInfo::exists(rig.audioFile("Import_cut.wav")));
    EXPECT_EQ(controllers::integer(rig.state("Busy")), 0);
    EXPECT_EQ(controllers::normalized(rig.state("ImportProgress")), 0.0f);
    EXPECT_EQ(controllers::text(rig.createAudioClip.get()), "");
    EXPECT_TRUE(rig.manager->audioSources().empty());
}

namespace {

/// Frames of a stereo file whose copy takes two blocks and a half (a block
/// is 2^18 samples): the worker passes BlockWritten with more to copy.
constexpr int kTwoBlocksAndAHalf = 5 * (1 << 18) / 4 / 2 * 2;

/// Runs `step` every few milliseconds from whatever loop of events runs (the
/// import's own, while it copies) until it answers true once.
class WhileImporting
{
public:
    explicit WhileImporting(std::function<bool()> step) : m_step(std::move(step))
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            if (!m_done && m_step()) {
                m_done = true;
                m_timer.stop();
            }
        });
        m_timer.start(5);
    }
    bool done() const { return m_done; }

private:
    std::function<bool()> m_step;
    QTimer m_timer;
    bool m_done = false;
};

/// The files of `folder`, hidden ones (a work file) too.
QStringList allFiles(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

/// Ends a quit the test asked for, so that later loops of events run: the
/// application's loop, run once, forgets it.
void forgetQuit()
{
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
    QCoreApplication::exec();
}

} // namespace

// The copy runs on its own thread while the import's loop of events runs:
// held after its first block, the window still gets its events, the
// progress shows that block's share, and a second import asked for then is
// refused with its words at once; let go, the copy is whole and exact.
TEST(SessionFileManagerImport, TheCopyRunsBesideTheEventsWhichShowItsProgress)
{
    MediaRig rig;
    MessageLog dialogs;
    rig.manager->setDialogs(&dialogs);
    const QString original = rig.dir.filePath("long.wav");
    ASSERT_TRUE(mediatest::writeWav(original, kTwoBlocksAndAHalf));
    const QString other = rig.dir.filePath("other.wav");
    ASSERT_TRUE(mediatest::writeWav(other, 100));
    varnel::test::PointHold<ImportCopy::PausePoint> hold(ImportCopy::PausePoint::BlockWritten);
    float shown = -1.0f;
    bool copying = false;
    WhileImporting look([&] {
        if (!hold.holding())
            return false;
        const float now = controllers::normalized(rig.state("ImportProgress"));
        // Shown by the loop's next publication, while the worker is held.
        if (now < 0.3f)
            return false;
        shown = now;
        copying = rig.manager->isCopying();
        import(rig, other);
        hold.release();
        return true;
    });
    import(rig, original);
    rig.manager->setDialogs(nullptr);
    ASSERT_TRUE(look.done()) << "the import's loop never ran while the copy was held";
    EXPECT_FLOAT_EQ(shown, float(1 << 18) / float(2 * kTwoBlocksAndAHalf)) << "the progress after the first block";
    EXPECT_TRUE(copying);
    ASSERT_EQ(dialogs.shown.size(), 1);
    EXPECT_EQ(dialogs.shown[0].second.toStdString(),
              (other + " could not be imported: another file is being imported.").toStdString());
    EXPECT_EQ(controllers::text(rig.createAudioClip.get()), "Import_long.wav");
    EXPECT_FALSE(rig.manager->isCopying());
    EXPECT_EQ(controllers::integer(rig.state("Busy")), 0);
    EXPECT_EQ(controllers::normalized(rig.state("ImportProgress")), 0.0f);
    EXPECT_EQ(allFiles(rig.audioFolder()), QStringList{"Import_long.wav"});
    qel::refptr<wavFileReader> in(new wavFileReader(std::filesystem::u8path(original.toStdString())));
    qel::refptr<wavFileReader> out(new wavFileReader(std::filesystem::u8path(rig.audioFile("Import_long.wav").toStdString())));
    ASSERT_EQ(out->lengthInFrames(), kTwoBlocksAndAHalf);
    std::vector<float> a(size_t(2 * kTwoBlocksAndAHalf)), b(a.size());
    ASSERT_EQ(in->read(a.data(), 0, int(a.size())), int(a.size()));
    ASSERT_EQ(out->read(b.data(), 0, int(b.size())), int(b.size()));
    EXPECT_EQ(a, b);
}

// A stop leaves the song and its folder as they were, whenever it comes:
// no file (no work file either), no source, no clip, nothing registered,
// and no word but the log. Asked through "StopImport" (the window's close,
// a quit signal) while the copy is under way; asked once the worker has
// looked for the last time, so that the copy takes its name all the same
// and must go again; and by the application's quit, which ends the loop
// the import waits in. The next import goes through.
TEST(SessionFileManagerImport, AStopLeavesTheSongAndItsFolderAsTheyWere)
{
    MediaRig rig;
    MessageLog dialogs;
    rig.manager->setDialogs(&dialogs);
    const QString original = rig.dir.filePath("long.wav");
    ASSERT_TRUE(mediatest::writeWav(original, kTwoBlocksAndAHalf));
    struct Case
    {
        const char* name;
        ImportCopy::PausePoint at;
        bool byQuit;
    };
    const Case cases[] = {
        {"stopped while the copy is under way", ImportCopy::PausePoint::BlockWritten, false},
        {"stopped once the copy is whole, before it takes its name", ImportCopy::PausePoint::Whole, false},
        {"the application quits while the copy is under way", ImportCopy::PausePoint::BlockWritten, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        varnel::test::MessageCapture log;
        bool held = false;
        {
            varnel::test::PointHold<ImportCopy::PausePoint> hold(c.at);
            WhileImporting stop([&] {
                if (!hold.holding())
                    return false;
                held = true;
                if (c.byQuit)
                    QCoreApplication::quit();
                else
                    controllers::setOn(rig.state("StopImport"), true);
                hold.release();
                return true;
            });
            import(rig, original);
        }
        if (c.byQuit)
            forgetQuit();
        ASSERT_TRUE(held) << "the copy never reached the point";
        EXPECT_TRUE(log.saw("Import: stopped; nothing of")) << log.messages().join('\n').toStdString();
        QCoreApplication::processEvents();
        EXPECT_TRUE(dialogs.shown.isEmpty());
        EXPECT_TRUE(allFiles(rig.audioFolder()).isEmpty()) << allFiles(rig.audioFolder()).join(", ").toStdString();
        EXPECT_EQ(controllers::text(rig.createAudioClip.get()).toStdString(), "");
        EXPECT_EQ(controllers::text(rig.state("AudioFileImported")).toStdString(), "");
        EXPECT_TRUE(rig.manager->audioSources().empty());
        EXPECT_TRUE(registered(rig).isEmpty()) << registered(rig).join(", ").toStdString();
        EXPECT_EQ(controllers::integer(rig.state("Busy")), 0);
        EXPECT_EQ(controllers::normalized(rig.state("ImportProgress")), 0.0f);
        EXPECT_FALSE(controllers::isOn(rig.state("StopImport")));
        EXPECT_FALSE(rig.manager->isCopying());
    }
    import(rig, original);
    EXPECT_EQ(controllers::text(rig.createAudioClip.get()), "Import_long.wav");
    EXPECT_EQ(allFiles(rig.audioFolder()), QStringList{"Import_long.wav"});
    rig.manager->setDialogs(nullptr);
}

// A file that shrinks while it is copied, and a disk that fills up under
// the copy, end the import with words that say which (the writer's own for
// the disk, naming the copy), and leave no file behind. Each meets the copy
// held after its first block.
TEST(SessionFileManagerImport, AFileThatShrinksOrADiskThatFillsMidCopyEndsTheImportWithItsWords)
{
    // The session reaches its files through their resolved paths.
    varnel::test::SmallFileSystem disk(16 << 20, varnel::test::SmallFileSystem::Way::Here);
    for (const bool diskFills : {false, true}) {
        SCOPED_TRACE(diskFills ? "the disk fills" : "the file shrinks");
        if (diskFills && !disk.isValid()) {
            ADD_FAILURE() << "no small disk: " << disk.whyNot().toStdString();
            continue;
        }
        MediaRig rig;
        MessageLog dialogs;
        rig.manager->setDialogs(&dialogs);
        if (diskFills)
            controllers::setText(rig.sessionFolder.get(), disk.filePath("Song.vnsp"));
        const QString original = rig.dir.filePath("long.wav");
        ASSERT_TRUE(mediatest::writeWav(original, kTwoBlocksAndAHalf));
        std::shared_ptr<void> full;
        varnel::test::PointHold<ImportCopy::PausePoint> hold(ImportCopy::PausePoint::BlockWritten);
        WhileImporting meddle([&] {
            if (!hold.holding())
                return false;
            if (diskFills)
                full = disk.fill(0);
            else
                QFile(original).resize(58 + 8 * 1000);
            hold.release();
            return true;
        });
        import(rig, original);
        ASSERT_TRUE(meddle.done()) << "the copy was never held";
        if (diskFills)
            ASSERT_TRUE(full) << "the disk could not be filled";
        QCoreApplication::processEvents();
        ASSERT_EQ(dialogs.shown.size(), 1);
        const QString why = diskFills ? "its copy " + rig.audioFile("Import_long.wav") +
                                            " could not be written: No space left on device"
                                      : QString("it could not be read to its end (it got shorter while it was "
                                                "copied, or its disk failed)");
        EXPECT_EQ(dialogs.shown[0].second.toStdString(),
                  (original + " could not be imported: " + why + ".").toStdString());
        EXPECT_TRUE(allFiles(rig.audioFolder()).isEmpty()) << allFiles(rig.audioFolder()).join(", ").toStdString();
        EXPECT_EQ(controllers::text(rig.createAudioClip.get()), "");
        EXPECT_TRUE(rig.manager->audioSources().empty());
        EXPECT_EQ(controllers::integer(rig.state("Busy")), 0);
        EXPECT_EQ(controllers::normalized(rig.state("ImportProgress")), 0.0f);
        rig.manager->setDialogs(nullptr);
    }
}

// A key pressed while an import copies its file reaches the program while
// the import runs (where the window's progress and the shortcuts, off while
// "Busy" is not 0, refuse it then), never once the import is over.
TEST(SessionFileManagerImport, AKeyPressedDuringAnImportReachesTheProgramThenNotAfter)
{
    MediaRig rig;
    const QString original = rig.dir.filePath("long.wav");
    ASSERT_TRUE(mediatest::writeWav(original, kTwoBlocksAndAHalf));
    QWindow window;
    varnel::test::KeyPresses counter;
    window.installEventFilter(&counter);
    // The user presses a key (New, say) while the copy is held after its
    // first block; the test lets it go once the key has reached the
    // program.
    varnel::test::PointHold<ImportCopy::PausePoint> hold(ImportCopy::PausePoint::BlockWritten);
    bool typed = false;
    int keysWhileCopying = 0;
    WhileImporting typist([&] {
        if (!hold.holding())
            return false;
        if (!typed) {
            typed = true;
            QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::AsynchronousDelivery>(
                &window, QEvent::KeyPress, Qt::Key_N, Qt::ControlModifier);
            return false;
        }
        if (counter.count == 0)
            return false;
        keysWhileCopying = counter.count;
        hold.release();
        return true;
    });
    import(rig, original);
    ASSERT_TRUE(typist.done()) << "the key never reached the program while the copy was held";
    EXPECT_EQ(keysWhileCopying, 1);
    EXPECT_EQ(controllers::text(rig.createAudioClip.get()), "Import_long.wav");
    QWindowSystemInterface::flushWindowSystemEvents();
    EXPECT_EQ(counter.count, 1) << "the key arrived again after the import";
}

// -- Stretched copies on a small disk --------------------------------------------------

// A stretched copy is made only where it fits, on a small disk of the test's
// own that keeps 64 MiB free: a copy larger than the room left is not made,
// the refusal names the file, and the disk stays as it was; one that fits is
// made; and while one copy is under way (held before it writes a byte), a
// second that would fit only without it is not made.
TEST(SessionFileManagerStretch, ACopyIsMadeOnlyWhereItFits)
{
    // The session reaches its files through their resolved paths.
    varnel::test::SmallFileSystem disk(72 << 20, varnel::test::SmallFileSystem::Way::Here);
    if (!disk.isValid())
        GTEST_SKIP() << disk.whyNot().toStdString();
    mediatest::FakeStretchScope fake;
    MediaRig rig;
    controllers::setText(rig.sessionFolder.get(), disk.filePath("Song.vnsp"));
    ASSERT_TRUE(rig.audioFolder().startsWith(disk.path())) << rig.audioFolder().toStdString();
    ASSERT_TRUE(sox({"-n", "-r", "44100", "-c", "1", "-b", "16", rig.audioFile("tone.wav"), "synth", "0.5", "sine",
                     "330", "vol", "0.5"}));
    // The slowest song and the fastest file: 22050 frames times the ratio,
    // float stereo, after a float WAV's 58 bytes of header.
    const double ratio = 350.0 / 30.0;
    const qint64 copy = 58 + qint64(std::ceil(22050 * ratio)) * 8;
    const qint64 keptFree = qint64(64) << 20;
    const qint64 block = varnel::test::SmallFileSystem::blockSize();
    const auto audioFiles = [&] { return QDir(rig.audioFolder()).entryList(QDir::Files, QDir::Name); };
    qel::RefusalGathering told;

    {
        SCOPED_TRACE("room for the copy less a block");
        const auto full = disk.fill(keptFree + copy - block);
        ASSERT_TRUE(full);
        const qint64 free = disk.freeBytes();
        EXPECT_FALSE(rig.manager->createTimeStretchTask("tone.wav", ratio, nullptr));
        rig.runTasks();
        EXPECT_EQ(audioFiles().join(", "), "tone.wav");
        EXPECT_EQ(disk.freeBytes(), free) << "the disk as it was";
        ASSERT_EQ(told.refusals().size(), 1);
        const QString refusal = told.refusals().first();
        EXPECT_TRUE(refusal.startsWith("Session: the audio file \"tone.wav\" is not fitted to the song's tempo and "
                                       "plays as it is ("))
            << refusal.toStdString();
        EXPECT_TRUE(refusal.contains("free on the disk")) << refusal.toStdString();
    }
    {
        SCOPED_TRACE("room for the copy and a block more");
        const auto full = disk.fill(keptFree + copy + block);
        ASSERT_TRUE(full);
        const qel::refptr<TimeStretchTask> task = rig.manager->createTimeStretchTask("tone.wav", ratio, nullptr);
        ASSERT_TRUE(task);
        rig.runTasks();
        EXPECT_EQ(task->outcome(), Task::Outcome::Succeeded);
        EXPECT_LE(QFileInfo(task->destinationPath()).size(), copy);
        EXPECT_EQ(audioFiles().size(), 2) << audioFiles().join(", ").toStdString();
        EXPECT_EQ(told.refusals().size(), 1);
        ASSERT_TRUE(QFile::remove(task->destinationPath()));
    }
    {
        SCOPED_TRACE("room for one copy and a half, one under way");
        const auto full = disk.fill(keptFree + copy + copy / 2);
        ASSERT_TRUE(full);
        varnel::test::PointHold<TimeStretchTask::PausePoint> hold(TimeStretchTask::PausePoint::BeforeRendering);
        const qel::refptr<TimeStretchTask> first = rig.manager->createTimeStretchTask("tone.wav", ratio, nullptr);
        ASSERT_TRUE(first);
        ASSERT_TRUE(hold.waitHeld()) << "the first copy never ran";
        EXPECT_FALSE(rig.manager->createTimeStretchTask("tone.wav", ratio, nullptr)) << "let through beside the first";
        EXPECT_EQ(told.refusals().size(), 2);
        hold.release();
        rig.runTasks();
        EXPECT_EQ(first->outcome(), Task::Outcome::Succeeded);
        EXPECT_EQ(audioFiles().size(), 2) << audioFiles().join(", ").toStdString();
    }
}

// -- Imports no saved song names ---------------------------------------------------------

namespace {

/// The notes of unsaved imports go to a folder of the test's own while it
/// lives.
class ImportJournalScope
{
public:
    explicit ImportJournalScope(const QString& folder) { qel::ReplacingFile::setJournal(folder); }
    ~ImportJournalScope() { qel::ReplacingFile::setJournal(QString()); }
    ImportJournalScope(const ImportJournalScope&) = delete;
    ImportJournalScope& operator=(const ImportJournalScope&) = delete;
};

/// Saves the song as a save writes it: the client's states, whole, under
/// `file` (the session controller writes the file before the session
/// moves there).
bool saveSong(MediaRig& rig, const QString& file)
{
    qel::refptr<StateSerializer> writer(new StateSerializer(rig.map.get()));
    return writer->saveFile(file, {QStringLiteral("/Client/")}, QStringLiteral("1.4.1.0"), nullptr);
}

} // namespace

// The end of the run (the manager's end: a quit, the window closed, a quit
// signal) removes each copy the run's imports made that no saved song
// names, wherever it lies, and nothing else: the saved song, a file the
// user put in "Audio Files", a copy a save named, all stay; no note is left.
TEST(SessionFileManagerUnsavedImports, TheEndOfTheRunRemovesTheCopiesNoSavedSongNames)
{
    struct Case
    {
        const char* name;
        /// What the user does after the import of "take.wav" into the
        /// saved song A (or, `unsaved`, into the unsaved song).
        std::function<void(MediaRig&, const QString& songA)> after;
        bool unsaved;
        bool copyInAStays;
    };
    const Case cases[] = {
        {"never saved", [](MediaRig&, const QString&) {}, false, false},
        {"saved", [](MediaRig& rig, const QString& song) { ASSERT_TRUE(saveSong(rig, song)); }, false, true},
        {"saved, then undone and not saved again",
         [](MediaRig& rig, const QString& song) {
             ASSERT_TRUE(saveSong(rig, song));
             rig.undo.undo();
         },
         false, true},
        {"undone", [](MediaRig& rig, const QString&) { rig.undo.undo(); }, false, false},
        {"saved as another song B, whose package takes a copy",
         [](MediaRig& rig, const QString&) {
             const QString songB = rig.packageFolder("B") + "/B.vns";
             ASSERT_TRUE(QDir().mkpath(rig.packageFolder("B")));
             ASSERT_TRUE(saveSong(rig, songB));
             controllers::setText(rig.sessionFolder.get(), rig.packageFolder("B"));
             ASSERT_TRUE(waitForTransfers(rig, 1));
         },
         false, false},
        {"the unsaved song's", [](MediaRig&, const QString&) {}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        varnel::test::TempDir journal;
        const ImportJournalScope notes(journal.path());
        QString copy;
        QString userFile;
        QString songA;
        QString copyInB;
        {
            MediaRig rig;
            songA = rig.packageFolder("A") + "/A.vns";
            if (c.unsaved)
                controllers::setText(rig.sessionFolder.get(), QString());
            else
                ASSERT_TRUE(saveSong(rig, songA));
            const QString original = rig.dir.filePath("take.wav");
            ASSERT_TRUE(mediatest::writeWav(original, 100));
            userFile = rig.audioFile("Import_mine.wav");
            ASSERT_TRUE(mediatest::writeWav(userFile, 10));
            rig.undo.beginMacro("Import");
            import(rig, original);
            rig.undo.endMacro();
            ASSERT_EQ(controllers::text(rig.createAudioClip.get()), "Import_take.wav");
            copy = rig.audioFile("Import_take.wav");
            EXPECT_EQ(QDir(journal.path()).entryList(QDir::Files).size(), 1) << "a note while the run lasts";
            c.after(rig, songA);
            ASSERT_FALSE(HasFatalFailure());
            if (rig.audioFile("Import_take.wav") != copy)
                copyInB = rig.audioFile("Import_take.wav");
            const QByteArray songAtTheEnd = readFile(songA);
            // The run ends: the manager goes (the rig's folders stay until
            // the rig goes).
            rig.manager = nullptr;
            EXPECT_EQ(QFileInfo::exists(copy), c.copyInAStays) << copy.toStdString();
            if (!c.unsaved)
                EXPECT_TRUE(QFileInfo::exists(userFile)) << "the user's own file";
            EXPECT_EQ(readFile(songA), songAtTheEnd) << "the saved song as it was";
            if (!copyInB.isEmpty())
                EXPECT_TRUE(QFileInfo::exists(copyInB)) << "the copy song B names";
            EXPECT_TRUE(QDir(journal.path()).entryList(QDir::Files | QDir::Hidden).isEmpty())
                << QDir(journal.path()).entryList(QDir::Files | QDir::Hidden).join(", ").toStdString();
        }
    }
}

// A run killed after an import leaves its copy and the copy's note; the
// next start decides by the songs on the disk, as the end of the run would
// have. Simulated here: the copies are noted and the run's end never comes.
// A copy goes only when it is still a plain file of its name, in the form
// of an import's copy, and no song beside its "Audio Files" names it; the
// songs, the user's files, a link's target stay as they were. Where the
// songs cannot be read, the copy stays and so does its note.
TEST(SessionFileManagerUnsavedImports, AKilledRunsCopiesGoAtTheNextStartUnlessASavedSongNamesThem)
{
    struct Case
    {
        const char* name;
        /// The songs in the copy's session folder at the next start: the
        /// first saved before the copy was made, the second after.
        bool savedBefore;
        bool savedAfter;
        /// The cache's: the unsaved song's folder.
        bool unsaved;
        enum class Under { TheCopy, ALink, Nothing } under;
        /// The song saved after the copy is cut short.
        bool unreadable;
        bool removed;
        bool noteStays;
        /// The second song's name: the first's, or one beside it (a Save
        /// As onto a song in the same folder).
        const char* second = "A.vns";
    };
    using Under = Case::Under;
    const Case cases[] = {
        {"no saved song names it", true, false, false, Under::TheCopy, false, true, false},
        {"a song saved since names it", true, true, false, Under::TheCopy, false, false, false},
        {"a song saved since beside the first names it", true, true, false, Under::TheCopy, false, false, false,
         "B.vns"},
        {"the unsaved song's, in the cache", false, false, true, Under::TheCopy, false, true, false},
        {"a song beside it cannot be read", true, true, false, Under::TheCopy, true, false, true, "B.vns"},
        {"a link stands under its name", true, false, false, Under::ALink, false, false, false},
        {"it is gone already", true, false, false, Under::Nothing, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        varnel::test::TempDir journal;
        const ImportJournalScope notes(journal.path());
        MediaRig rig;
        if (c.unsaved)
            controllers::setText(rig.sessionFolder.get(), QString());
        const QString folder = rig.manager->sessionFolder();
        const QString first = QDir(folder).filePath("A.vns");
        const QString second = QDir(folder).filePath(c.second);
        if (c.savedBefore)
            ASSERT_TRUE(saveSong(rig, first));
        // The copy as an import leaves it, and a file of the user's that
        // looks alike.
        rig.addSource("Import_take.wav");
        const QString copy = rig.audioFile("Import_take.wav");
        const QString usersOwn = rig.audioFile("Import_mine.wav");
        ASSERT_TRUE(mediatest::writeWav(usersOwn, 10));
        if (c.savedAfter)
            ASSERT_TRUE(saveSong(rig, second));
        if (c.unreadable)
            ASSERT_TRUE(QFile(second).resize(QFileInfo(second).size() / 2));
        const QString target = rig.dir.writeFile("target.wav", "the link's target");
        if (c.under != Under::TheCopy)
            ASSERT_TRUE(QFile::remove(copy));
        if (c.under == Under::ALink)
            ASSERT_TRUE(QFile::link(target, copy));
        {
            // The run that is killed: its copy noted, its end never come.
            UnsavedImports killed;
            killed.add(copy);
            // A note of a file in no import copy's form: never touched.
            killed.add(rig.dir.filePath("take.wav"));
            ASSERT_TRUE(QFile(rig.dir.filePath("take.wav")).open(QIODevice::WriteOnly));
        }
        const QStringList songs = QDir(folder).entryList({"*.vns"}, QDir::Files);
        std::vector<QByteArray> songBytes;
        for (const QString& song : songs)
            songBytes.push_back(readFile(QDir(folder).filePath(song)));

        // The next start.
        EXPECT_EQ(UnsavedImports::removeLeftovers(), c.removed ? 1 : 0);
        if (c.under == Under::TheCopy)
            EXPECT_EQ(QFileInfo::exists(copy), !c.removed);
        if (c.under == Under::ALink) {
            EXPECT_TRUE(QFileInfo(copy).isSymLink());
            EXPECT_EQ(readFile(target), "the link's target");
        }
        EXPECT_TRUE(QFileInfo::exists(usersOwn)) << "the user's own file";
        EXPECT_TRUE(QFileInfo::exists(rig.dir.filePath("take.wav"))) << "a file of another form";
        for (size_t s = 0; s < songBytes.size(); ++s)
            EXPECT_EQ(readFile(QDir(folder).filePath(songs[int(s)])), songBytes[s]) << songs[int(s)].toStdString();
        EXPECT_EQ(QDir(journal.path()).entryList(QDir::Files | QDir::Hidden).size(), c.noteStays ? 1 : 0);
    }
}

// -- What an import says when it cannot be made ---------------------------------------------

namespace {

/// A 16-bit stereo WAV at 44.1 kHz whose header announces `dataBytes` of
/// audio (or, `placeholder`, sizes left as placeholders), which the file
/// holds as a hole: its length on no disk.
bool sparseWav(const QString& path, qint64 dataBytes, bool placeholder)
{
    QByteArray header("RIFF....WAVEfmt ....", 20);
    const auto le32 = [](QByteArray& bytes, int at, quint32 value) {
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = char(value >> (8 * i));
    };
    le32(header, 4, placeholder ? 0xFFFFFFFFu : quint32(36 + dataBytes));
    le32(header, 16, 16);
    header += QByteArray::fromHex("0100" "0200" "44ac0000" "10b10200" "0400" "1000");
    header += "data....";
    le32(header, 40, placeholder ? 0xFFFFFFFFu : quint32(dataBytes));
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(header) == 44 && file.resize(44 + dataBytes);
}

} // namespace

// An import that cannot be made says why in words that are true, naming
// the file, and leaves the disk as it was. A file whose float copy would
// pass the 4 GiB one WAV file holds (3 h 38 min of 16-bit stereo: its
// header tells, sizes given or left as placeholders) is refused before
// anything is copied; a copy that cannot be written says the writer's
// reason, naming the copy: a disk that is full, a folder that takes no
// file. The session lies on a small disk of the test's own.
TEST(SessionFileManagerImport, AnImportThatCannotBeMadeSaysWhyInTrueWords)
{
    // The session reaches its files through their resolved paths.
    varnel::test::SmallFileSystem disk(16 << 20, varnel::test::SmallFileSystem::Way::Here);
    ASSERT_TRUE(disk.isValid()) << disk.whyNot().toStdString();
    QLocale::setDefault(QLocale::c());
    MediaRig rig;
    MessageLog dialogs;
    rig.manager->setDialogs(&dialogs);
    controllers::setText(rig.sessionFolder.get(), disk.filePath("Song.vnsp"));
    ASSERT_TRUE(rig.audioFolder().startsWith(disk.path())) << rig.audioFolder().toStdString();
    const QString small = rig.dir.filePath("small.wav");
    ASSERT_TRUE(mediatest::writeWav(small, 100));
    const QString copy = rig.audioFile("Import_small.wav");
    const char* const tooLong = "its copy in 32-bit float would take 4.30 GiB, more than the 4.00 GiB one WAV file "
                                "holds: it plays 3 h 37 min, and one file holds 3 h 22 min of it";
    const QString mountPoint = QFileInfo(disk.path()).absolutePath();
    struct Case
    {
        const char* name;
        QString path;
        /// Makes the disk as the case has it, for as long as the answer is
        /// held.
        std::function<std::shared_ptr<void>()> disk;
        QString why;
    };
    const Case cases[] = {
        {"too long for one WAV file", rig.dir.filePath("long.wav"), {}, tooLong},
        {"too long, its sizes placeholders", rig.dir.filePath("open.wav"), {}, tooLong},
        {"the disk is full", small, [&] { return disk.fill(0); },
         "its copy " + copy + " could not be written: No space left on device"},
        {"the folder takes no file", small,
         [&]() -> std::shared_ptr<void> {
             // Read-only from now on: root writes into any folder.
             constexpr unsigned long kFlags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
             if (::mount(nullptr, QFile::encodeName(mountPoint).constData(), nullptr, MS_REMOUNT | MS_RDONLY | kFlags,
                         nullptr) != 0) {
                 ADD_FAILURE() << "remount: " << std::strerror(errno);
                 return nullptr;
             }
             return std::shared_ptr<void>(&disk, [&](void*) {
                 ::mount(nullptr, QFile::encodeName(mountPoint).constData(), nullptr, MS_REMOUNT | kFlags, nullptr);
             });
         },
         "its copy " + copy + " could not be written: Read-only file system"},
    };
    ASSERT_TRUE(sparseWav(cases[0].path, qint64(2200) << 20, false));
    ASSERT_TRUE(sparseWav(cases[1].path, qint64(2200) << 20, true));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dialogs.shown.clear();
        ValueLog progress;
        const qint64 free = disk.freeBytes();
        {
            std::shared_ptr<void> made;
            if (c.disk) {
                made = c.disk();
                ASSERT_TRUE(made) << "the disk could not be made so";
            }
            rig.state("ImportProgress")->addObserver(&progress, false);
            import(rig, c.path);
            rig.state("ImportProgress")->removeObserver(&progress);
        }
        QCoreApplication::processEvents();
        ASSERT_EQ(dialogs.shown.size(), 1);
        EXPECT_EQ(dialogs.shown[0].second.toStdString(),
                  (c.path + " could not be imported: " + c.why + ".").toStdString());
        if (!c.disk) {
            EXPECT_TRUE(progress.values.empty()) << "a copy began";
            EXPECT_EQ(disk.freeBytes(), free) << "the disk as it was";
        }
        EXPECT_TRUE(allFiles(rig.audioFolder()).isEmpty()) << allFiles(rig.audioFolder()).join(", ").toStdString();
        EXPECT_EQ(controllers::text(rig.createAudioClip.get()), "");
        EXPECT_EQ(controllers::integer(rig.state("Busy")), 0);
    }
    rig.manager->setDialogs(nullptr);
    QLocale::setDefault(QLocale::system());
}

// -- A stop ----------------------------------------------------------------------------------

// The copy looks for a stop before each block: stopped once its first block
// is written, it writes no other, and its work file goes.
TEST(SessionFileManagerImport, AStoppedCopyWritesNoBlockAfterTheStop)
{
    varnel::test::TempDir dir;
    const QString original = dir.filePath("long.wav");
    ASSERT_TRUE(mediatest::writeWav(original, kTwoBlocksAndAHalf));
    const QString destination = dir.filePath("copy/Import_long.wav");
    ASSERT_TRUE(QDir().mkpath(dir.filePath("copy")));
    qel::refptr<qelFileFormats> formats(new qelFileFormats);
    qel::refptr<qelAudioFormatReader> reader = formats->createAudioReaderFor(QFile::encodeName(original).constData());
    qel::refptr<qelAudioFormatWriter> writer = formats->createAudioWriterFor(".wav");
    ASSERT_TRUE(reader && writer);
    constexpr int kBlock = 1 << 18;
    ASSERT_TRUE(writer->open(QFile::encodeName(destination).constData(), kBlock / 2, 44100, 2, 2));
    varnel::test::PointHold<ImportCopy::PausePoint> hold(ImportCopy::PausePoint::BlockWritten);
    ImportCopy copy(reader, writer, destination, 2 * qint64(kTwoBlocksAndAHalf), kBlock);
    copy.start({});
    ASSERT_TRUE(hold.waitHeld()) << "the copy never wrote a block";
    copy.stop();
    hold.release();
    EXPECT_EQ(copy.finish(), ImportCopy::Outcome::Stopped);
    EXPECT_EQ(copy.copied(), kBlock) << "samples written, after the stop too";
    EXPECT_TRUE(allFiles(dir.filePath("copy")).isEmpty()) << allFiles(dir.filePath("copy")).join(", ").toStdString();
}

// Several files picked at once are imported in turn; a stop during the first
// (the window's close, a quit signal) ends the rest of the pick too: no
// copy, source or clip of any, and the rest are no longer permitted.
TEST(SessionFileManagerImport, AStopDuringTheFirstOfSeveralPickedFilesEndsTheRest)
{
    MediaRig rig;
    // The arranger's scene takes the pick's requests and asks for the
    // import of each.
    qel::refptr<Property> request = rig.map->createProperty(
        "/Client/Arranger/ImportAudioAndPositionClipSensibly", StringTranslator::createInitialState("", true), true);
    struct Scene : Property::Observer
    {
        explicit Scene(MediaRig& r) : rig(r) {}
        void stateChanged(Property* property) override
        {
            const QString path = controllers::text(property);
            asked << path;
            controllers::setText(rig.state("ImportAudioFile"), path);
        }
        MediaRig& rig;
        QStringList asked;
    } scene(rig);
    request->addObserver(&scene, false);
    const QStringList picked = {rig.dir.filePath("long.wav"), rig.dir.filePath("second.wav"),
                                rig.dir.filePath("third.wav")};
    ASSERT_TRUE(mediatest::writeWav(picked[0], kTwoBlocksAndAHalf));
    ASSERT_TRUE(mediatest::writeWav(picked[1], 100));
    ASSERT_TRUE(mediatest::writeWav(picked[2], 100));
    bool stopped = false;
    {
        varnel::test::PointHold<ImportCopy::PausePoint> hold(ImportCopy::PausePoint::BlockWritten);
        WhileImporting stop([&] {
            if (!hold.holding())
                return false;
            controllers::setOn(rig.state("StopImport"), true);
            stopped = true;
            hold.release();
            return true;
        });
        rig.manager->importPicked(picked);
    }
    request->removeObserver(&scene);
    ASSERT_TRUE(stopped) << "the first file's copy was never held";
    EXPECT_EQ(scene.asked.join(", ").toStdString(), picked[0].toStdString()) << "the rest of the pick went on";
    EXPECT_TRUE(allFiles(rig.audioFolder()).isEmpty()) << allFiles(rig.audioFolder()).join(", ").toStdString();
    EXPECT_EQ(controllers::text(rig.createAudioClip.get()).toStdString(), "");
    EXPECT_TRUE(rig.manager->audioSources().empty());
    // Asked for now, the rest are not the user's pick any more.
    import(rig, picked[1], false);
    EXPECT_EQ(controllers::text(rig.createAudioClip.get()).toStdString(), "");
}
