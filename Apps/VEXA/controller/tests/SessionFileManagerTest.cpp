// The session file manager: the registry of audio sources (use counts,
// undo and redo of sources, missing files, stretched names) and the media
// folders (transfers between session folders, the job list, imports, the
// clean-up at the end of the run).

#include "AudioSources/AudioSourceController.h"
#include "MediaRig.h"

#include "Session/SessionDialogs.h"

#include "SessionFileManager/FileOperationThread.h"
#include "SessionFileManager/ImportCopy.h"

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
#include "qelBase/Refusals.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QWindow>
#include <qpa/qwindowsysteminterface.h>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <utility>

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
// the copy, end the import with the words the user has always been told,
// and leave no file behind. Each meets the copy held after its first block.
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
        EXPECT_EQ(dialogs.shown[0].second.toStdString(),
                  (original + " could not be imported: it could not be read to its end, or its copy could not be "
                              "written (is the disk full?).")
                      .toStdString());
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
