// Creating the files the program writes for the user, on real links made
// in the test: a new file never opens a name that exists (a link that leads
// nowhere included); a replacing file takes a link's place and leaves its
// target as it was.

#include "qelBase/NewFile.h"

#include "TestSupport/LinkTraps.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace newfiletest {

using varnel::test::LinkTraps;
using varnel::test::TempDir;

QByteArray encoded(const QString& path)
{
    return QFile::encodeName(path);
}

bool writeAndClose(int fd, const QByteArray& bytes)
{
    const bool written = fd >= 0 && ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    if (fd >= 0)
        ::close(fd);
    return written;
}

QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// A package folder holding the links of LinkTraps.
class NewFile : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(traps.laid()); }

    TempDir dir;
    LinkTraps traps{dir.filePath("Package")};
};

TEST_F(NewFile, ANameThatExistsInAnyFormIsTakenAndNeverOpened)
{
    for (const LinkTraps::Trap& trap : traps.all()) {
        EXPECT_TRUE(qel::nameTaken(encoded(trap.name).constData())) << trap.kind;
        errno = 0;
        EXPECT_EQ(qel::createNewFile(encoded(trap.name).constData()), -1) << trap.kind;
        EXPECT_EQ(errno, EEXIST) << trap.kind;
        EXPECT_TRUE(QFileInfo(trap.name).isSymLink()) << trap.kind;
    }
    EXPECT_TRUE(traps.untouched());

    const QString free = dir.filePath("Package/free.wav");
    EXPECT_FALSE(qel::nameTaken(encoded(free).constData()));
    EXPECT_TRUE(writeAndClose(qel::createNewFile(encoded(free).constData()), "new"));
    EXPECT_EQ(contents(free), "new");
    EXPECT_EQ(qel::createNewFile(encoded(free).constData()), -1) << "made once";
}

TEST_F(NewFile, AReplacingFileTakesTheNamesPlaceAndNeverWritesThroughALink)
{
    for (const LinkTraps::Trap& trap : traps.all()) {
        EXPECT_TRUE(writeAndClose(qel::createReplacingFile(encoded(trap.name).constData()), "export")) << trap.kind;
        EXPECT_TRUE(LinkTraps::replacedByFile(trap.name)) << trap.kind;
        EXPECT_EQ(contents(trap.name), "export") << trap.kind;
    }
    EXPECT_TRUE(traps.untouched());

    // A file the user chose to replace: replaced, with its permission.
    const QString own = dir.writeFile("Package/own.wav", "old");
    ASSERT_EQ(::chmod(encoded(own).constData(), 0640), 0);
    EXPECT_TRUE(writeAndClose(qel::createReplacingFile(encoded(own).constData()), "new"));
    EXPECT_EQ(contents(own), "new");
    struct stat status;
    ASSERT_EQ(::stat(encoded(own).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);

    // A FIFO (as a device) is never replaced: written as it is, and with
    // no reader there the open fails at once rather than wait for one.
    const QString pipe = dir.filePath("Package/Pipe.wav");
    ASSERT_EQ(::mkfifo(encoded(pipe).constData(), 0600), 0);
    errno = 0;
    EXPECT_EQ(qel::createReplacingFile(encoded(pipe).constData()), -1);
    EXPECT_EQ(errno, ENXIO);
    struct stat fifo;
    ASSERT_EQ(::lstat(encoded(pipe).constData(), &fifo), 0);
    EXPECT_TRUE(S_ISFIFO(fifo.st_mode));

    // A folder of that name is not replaced; nothing is left beside it.
    QDir().mkpath(dir.filePath("Package/Folder.wav"));
    EXPECT_EQ(qel::createReplacingFile(encoded(dir.filePath("Package/Folder.wav")).constData()), -1);
    EXPECT_TRUE(QFileInfo(dir.filePath("Package/Folder.wav")).isDir());
    const QStringList left = QDir(dir.filePath("Package"))
                                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                                            QDir::Name);
    EXPECT_EQ(left.join(' ').toStdString(), "Folder.wav Pipe.wav dangling.wav existing.wav own.wav");
}

} // namespace newfiletest
