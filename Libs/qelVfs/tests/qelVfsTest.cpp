// The content file system: merging, case-insensitive lookups, mounting and
// watching folders, and lookups racing a rescan.
#include "ContainerBuilder.h"
#include "VfsTestUtil.h"

#include "qelVfs/qelVfs.h"

#include "TestSupport/TempDir.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace vfstest;

namespace {

/// Runs the event loop until pred holds or 5 s pass.
template <class Pred>
bool waitUntil(Pred pred)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        // The predicate is tried before the clock is read, so a condition that already holds
        // succeeds without running any events.
        if (t.elapsed() > 5000)
            return false;
        // Queued events and timers of this thread are delivered from here while the test waits.
        // The short sleep that follows keeps the loop from spinning when nothing is pending.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return true;
}

// A holds UI/a.qml and, under a second spelling of the same directory,
// ui/AppSkin/Main.qml; B holds UI/a.qml with other bytes and UI/Knob.qml.
ContainerBuilder containerA()
{
    return ContainerBuilder().add("UI/a.qml", "a from A").add("ui/AppSkin/Main.qml", "main from A");
}
ContainerBuilder containerB()
{
    // The Devices file gives B a second top-level directory, which the root listing in the first
    // test counts on.
    return ContainerBuilder().add("UI/a.qml", "a from B").add("UI/Knob.qml", "knob from B").add("Devices/KnownDevices.xml", "<devices/>");
}

// Each test gets a fresh fixture, so it starts with its own temporary folder holding exactly
// A.vfsb and B.vfsb. Tests that mount the whole folder rely on that.
class VfsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(containerA().write(dir.filePath("A.vfsb")));
        ASSERT_TRUE(containerB().write(dir.filePath("B.vfsb"), ContainerBuilder::Magic::vfsx));
        // The content key is static and outlives the fixture, so TearDown puts the default back.
        // It does so even when an assertion above ends SetUp early.
        qelVfsFile::setContentKey(testKey());
    }
    void TearDown() override { qelVfsFile::setContentKey(qelVfsFile::defaultContentKey()); }

    varnel::test::TempDir dir;
};

} // namespace

TEST_F(VfsTest, FirstMountedWinsAndListingsShowEveryContainersFiles)
{
    qel::refptr<qelVfs> vfs(new qelVfs);
    ASSERT_TRUE(vfs->addContainer(dir.filePath("A.vfsb")));
    ASSERT_TRUE(vfs->addContainer(dir.filePath("B.vfsb")));

    EXPECT_EQ(readFile(*vfs, "UI/a.qml"), "a from A");
    EXPECT_EQ(readFile(*vfs, "UI/Knob.qml"), "knob from B");
    // Listings keep shadowed duplicates although a read resolves to the first: one name from A,
    // then two from B. Main.qml is absent because subdirectories are not descended into.
    EXPECT_EQ(vfs->index().fileNames("UI"), QStringList({"a.qml", "a.qml", "Knob.qml"}));

    // "UI" and "ui" of A are one directory, named as first seen.
    const auto root = vfs->index().root();
    // This must be a fatal check, since the next lines index both entries.
    ASSERT_EQ(root->directories.size(), 2u);
    EXPECT_EQ(root->directories[0]->name, "UI");
    EXPECT_EQ(root->directories[1]->name, "Devices");
    const auto appSkin = vfs->index().findDir("ui/appskin/");
    ASSERT_TRUE(appSkin);
    EXPECT_EQ(appSkin->name, "AppSkin");
    // The parent path also carries the first-seen spelling, although A added this file under
    // "ui/".
    EXPECT_EQ(appSkin->parentPath, "UI/");

    // Mounting B first turns the result round.
    qel::refptr<qelVfs> other(new qelVfs);
    other->addContainer(dir.filePath("B.vfsb"));
    other->addContainer(dir.filePath("A.vfsb"));
    EXPECT_EQ(readFile(*other, "ui/A.QML"), "a from B");
}

TEST_F(VfsTest, LookupsIgnoreCase)
{
    qel::refptr<qelVfs> vfs(new qelVfs);
    vfs->addContainer(dir.filePath("A.vfsb"));
    vfs->addContainer(dir.filePath("B.vfsb"));
    for (const char* name : {"UI/AppSkin/Main.qml", "ui/appskin/main.qml", "Ui/APPSKIN/MAIN.QML"})
        EXPECT_EQ(readFile(*vfs, name), "main from A") << name;

    const struct
    {
        // Empty text and "/" both name the root, and a directory may end in a slash. Other slashes
        // are not tidied up: a leading one before a path or a doubled one inside it makes the
        // lookup fail.
        const char* path;
        int type;
    } types[] = {
        {"", qelVfs::Directory},         {"/", qelVfs::Directory},
        {"ui", qelVfs::Directory},       {"UI/", qelVfs::Directory},
        {"ui/appskin", qelVfs::Directory}, {"ui/a.qml", qelVfs::File},
        {"UI/KNOB.qml", qelVfs::File},   {"nothing/x.qml", qelVfs::Nothing},
        {"ui/x.qml", qelVfs::Nothing},   {"/ui/a.qml", qelVfs::Nothing},
        {"ui//appskin/main.qml", qelVfs::Nothing},  {"a.qml", qelVfs::Nothing},
    };
    for (const auto& t : types)
        EXPECT_EQ(vfs->fileType(t.path), t.type) << t.path;
}

TEST_F(VfsTest, MissingFilesReturnNullAndOnlyAMissingFileInAnExistingFolderIsLogged)
{
    qel::refptr<qelVfs> vfs(new qelVfs);
    vfs->addContainer(dir.filePath("A.vfsb"));
    MessageCapture log;
    EXPECT_EQ(vfs->createFileProxy("UI/Missing.QML"), nullptr);
    EXPECT_EQ(log.matching({"Couldn't find file!", "ui/missing.qml"}).size(), 1);
    // Emptied so that the last check covers just the two calls below.
    log.clear();
    EXPECT_EQ(vfs->createFileProxy("Nowhere/x.qml"), nullptr);
    // A bare name has no folder part; it too gives null without a log line.
    EXPECT_EQ(vfs->createFileProxy("main.qml"), nullptr);
    EXPECT_TRUE(log.matching({"Couldn't find file!"}).isEmpty());
}

TEST_F(VfsTest, AddPathMountsAFolderOnceAndRefusesAMissingOne)
{
    qel::refptr<qelVfs> vfs(new qelVfs);
    EXPECT_FALSE(vfs->addPath(dir.filePath("missing")));
    QDir(dir.path()).mkdir("empty");
    // A folder without containers still counts as mounted; failure is kept for a folder that does
    // not exist.
    EXPECT_TRUE(vfs->addPath(dir.filePath("empty")));
    EXPECT_TRUE(vfs->addPath(dir.path()));
    // Knob.qml exists only in B and AppSkin/Main.qml only in A, so the two checks together show
    // that both containers were picked up.
    EXPECT_EQ(vfs->fileType("UI/Knob.qml"), qelVfs::File);
    EXPECT_EQ(vfs->fileType("UI/AppSkin/Main.qml"), qelVfs::File);
    // Mounted once: the same container named again adds nothing.
    const int files = vfs->index().fileNames("UI").size();
    EXPECT_TRUE(vfs->addContainer(dir.filePath("A.vfsb")));
    EXPECT_EQ(vfs->index().fileNames("UI").size(), files);
    // The .vfsb suffix is not enough: a file whose content is no container is refused.
    EXPECT_FALSE(vfs->addContainer(dir.writeFile("text.vfsb", "plain text")));
}

TEST_F(VfsTest, AContainerCopiedIntoAWatchedFolderAppearsAndEarlierOnesStillWin)
{
    QDir(dir.path()).mkdir("watched");
    const QString watched = dir.filePath("watched");
    ASSERT_TRUE(QFile::copy(dir.filePath("A.vfsb"), watched + "/A.vfsb"));
    qel::refptr<qelVfs> vfs(new qelVfs);
    ASSERT_TRUE(vfs->addPath(watched));
    // Proves that B is not visible yet, so the wait below really observes its arrival.
    EXPECT_EQ(vfs->fileType("UI/Knob.qml"), qelVfs::Nothing);

    ASSERT_TRUE(QFile::copy(dir.filePath("B.vfsb"), watched + "/B.vfsb"));
    EXPECT_TRUE(waitUntil([&] { return vfs->fileType("UI/Knob.qml") == qelVfs::File; }));
    EXPECT_EQ(readFile(*vfs, "UI/a.qml"), "a from A");
}

TEST_F(VfsTest, AContainerWrittenInPlaceAfterItsFileAppearedIsMountedWhenComplete)
{
    // A folder reports a new file when it is created, not when the writes
    // that complete it land; the file is still mounted once it is whole.
    QDir(dir.path()).mkdir("watched");
    const QString late = dir.filePath("watched/late.vfsb");
    // The temporary QFile closes at the end of this statement and leaves a zero-byte late.vfsb for
    // the mount to find.
    QFile(late).open(QIODevice::WriteOnly);
    const QByteArray bytes = containerB().build();
    {
        // The inner scope closes the file, so the first third is on disk before the folder is
        // mounted.
        QFile half(dir.filePath("watched/half.vfsb"));
        ASSERT_TRUE(half.open(QIODevice::WriteOnly));
        half.write(bytes.left(bytes.size() / 3));
    }
    qel::refptr<qelVfs> vfs(new qelVfs);
    {
        MessageCapture quiet;
        // Mounting the folder succeeds even though neither file in it is a whole container yet.
        ASSERT_TRUE(vfs->addPath(dir.filePath("watched")));
    }
    EXPECT_EQ(vfs->fileType("UI"), qelVfs::Nothing);

    QFile f(late);
    // The name already exists, so this changes the file's content but adds no entry to the folder.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    f.close();
    EXPECT_TRUE(waitUntil([&] { return vfs->fileType("UI/Knob.qml") == qelVfs::File; }));

    // The cut-off container completes later too; it was refused, not kept.
    QFile h(dir.filePath("watched/half.vfsb"));
    ASSERT_TRUE(h.open(QIODevice::Append));
    // Appending from the same cut point restores the exact bytes: of 100, 33 were written earlier
    // and 67 follow now.
    h.write(bytes.mid(bytes.size() / 3));
    h.close();
    // Both files now hold B's content, and each lists a.qml and Knob.qml under UI: 2 x 2 = 4.
    EXPECT_TRUE(waitUntil([&] { return vfs->index().fileNames("UI").size() == 4; }));
}

// Lookups on four threads while the owner thread keeps mounting: every
// lookup sees a whole tree, in which the first container still wins.
TEST_F(VfsTest, LookupsDuringRescansSeeWholeTrees)
{
    qel::refptr<qelVfs> vfs(new qelVfs);
    ASSERT_TRUE(vfs->addContainer(dir.filePath("A.vfsb")));
    const int mounts = 40;
    std::vector<QString> files;
    for (int i = 0; i < mounts; ++i) {
        const QString f = dir.filePath(QStringLiteral("extra%1.vfsb").arg(i));
        // Each extra container shadows UI/a.qml and adds one directory under UI and one under the
        // root, so every mount changes the tree at both levels while readers walk it.
        ContainerBuilder()
            .add("UI/a.qml", "a from later")
            .add(QStringLiteral("UI/New%1/x.qml").arg(i), "x")
            .add(QStringLiteral("Top%1/y.qml").arg(i), "y")
            .write(f);
        files.push_back(f);
    }

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            int seen = 0;
            // At least ten rounds run even if the mounting finishes before this thread gets going.
            while (!done.load(std::memory_order_acquire) || seen < 10) {
                ++seen;
                if (readFile(*vfs, "ui/a.qml") != "a from A")
                    ++failures;
                if (vfs->fileType("UI/AppSkin") != qelVfs::Directory)
                    ++failures;
                const QStringList names = vfs->index().fileNames("UI");
                if (names.isEmpty() || names.first() != "a.qml")
                    ++failures;
                // A directory held across later mounts stays valid.
                const auto ui = vfs->index().findDir("UI");
                // A was mounted before the threads started, so UI is present in any whole tree and
                // the pointer is used without a null check.
                for (const auto& child : ui->directories)
                    if (child->name.isEmpty())
                        ++failures;
            }
        });
    }
    // The readers stop only once done is set: judge the mounts after joining.
    int refusedMounts = 0;
    // Refusals are counted instead of asserted here: leaving the test early would destroy joinable
    // threads, which terminates the process.
    for (const QString& f : files)
        refusedMounts += vfs->addContainer(f) ? 0 : 1;
    done.store(true, std::memory_order_release);
    for (auto& r : readers)
        r.join();
    ASSERT_EQ(refusedMounts, 0);
    EXPECT_EQ(failures.load(), 0);
    // One a.qml from A plus one from each extra container, 1 + 40 = 41; the x.qml files sit a
    // level deeper and do not count.
    EXPECT_EQ(vfs->index().fileNames("UI").size(), 1 + mounts);
    EXPECT_EQ(vfs->fileType("UI/New39/x.qml"), qelVfs::File);
}
