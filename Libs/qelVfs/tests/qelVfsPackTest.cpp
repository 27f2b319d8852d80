// The packing tool as a user runs it: a folder named relative to the
// working folder or absolutely packs the same container, which mounts with
// every file under its path; a folder that is missing, a file in its place,
// or a file the container cannot hold ends with a message naming it and a
// non-zero exit, and no container.
#include "VfsTestUtil.h"

#include "qelVfs/qelVfs.h"

#include "TestSupport/TempDir.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>


using namespace vfstest;

namespace {

struct PackRun
{
    int exitCode = -1;
    QByteArray output;
};

/// qelVfsPack with `arguments`, started in `folder`.
PackRun pack(const QString& folder, const QStringList& arguments)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(QEL_VFS_PACK), arguments);
    PackRun run;
    if (process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit)
        run.exitCode = process.exitCode();
    run.output = process.readAll();
    return run;
}

class PackTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir.writeFile("work/content/Instrument/Patches/Grand Piano.xml", "piano");
        dir.writeFile("work/content/Devices/Known.xml", "known");
    }
    varnel::test::TempDir dir;
};

} // namespace

TEST_F(PackTest, ARelativeFolderPacksAsAnAbsoluteOne)
{
    const QString work = dir.filePath("work");
    const QStringList folders{"content", "./content", "content/", "../work/content", work + "/content"};
    QByteArray first;
    for (const QString& folder : folders) {
        SCOPED_TRACE(folder.toStdString());
        const PackRun run = pack(work, {folder, "out/Factory.vfsb"});
        ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
        EXPECT_TRUE(run.output.isEmpty()) << run.output.toStdString();

        QFile file(work + "/out/Factory.vfsb");
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        if (first.isEmpty())
            first = bytes;
        EXPECT_EQ(bytes, first);

        qel::refptr<qelVfs> vfs(new qelVfs);
        ASSERT_TRUE(vfs->addContainer(file.fileName()));
        EXPECT_EQ(readFile(*vfs, "Instrument/Patches/Grand Piano.xml"), "piano");
        EXPECT_EQ(readFile(*vfs, "devices/known.xml"), "known");
    }
}

TEST_F(PackTest, WhatCannotBePackedIsNamedAndRefused)
{
    const QString work = dir.filePath("work");
    dir.writeFile("work/loose/Devices/Known.xml", "known");
    dir.writeFile("work/loose/top.txt", "top");
    const std::string loose = (work + "/loose/top.txt").toStdString();
    const struct
    {
        const char* folder;
        std::string message;
    } cases[] = {
        {"missing", "no folder missing"},
        {"content/Devices/Known.xml", "no folder content/Devices/Known.xml"},
        // The container's top level holds folders only.
        {"loose", "cannot pack " + loose + ": a container holds files only inside folders"},
    };
    for (const auto& c : cases) {
        const PackRun run = pack(work, {c.folder, "out.vfsb"});
        EXPECT_EQ(run.exitCode, 1) << c.folder;
        EXPECT_TRUE(run.output.contains(c.message.c_str())) << run.output.toStdString();
        EXPECT_FALSE(QFile::exists(work + "/out.vfsb")) << c.folder;
    }
    const PackRun usage = pack(work, {"content"});
    EXPECT_EQ(usage.exitCode, 2);
    EXPECT_TRUE(usage.output.contains("usage:")) << usage.output.toStdString();
}
