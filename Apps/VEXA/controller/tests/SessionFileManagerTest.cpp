// The session file manager: the registry of audio sources (use counts,
// undo and redo of sources, missing files, stretched names) and the media
// folders (transfers between session folders, the job list, imports, the
// clean-up at the end of the run).

#include "MediaRig.h"

#include "SessionFileManager/FileOperationThread.h"

#include "StateMap/StateTranslator/ChildListTranslator.h"
#include "TestSupport/MessageCapture.h"

#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>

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
