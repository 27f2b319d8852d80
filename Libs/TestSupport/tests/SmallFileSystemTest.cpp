// The full disk the tests meet: a small file system of the test's own
// refuses a write past its room with "No space left on device", fills to a
// chosen room and frees it again, and goes with its object (nothing stays
// mounted); mounted in the test program's namespace or in a child's, as a
// user without the right to mount gets it. FullDisk gives the same test
// either way a disk fills.
#include "TestSupport/SmallFileSystem.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using varnel::test::FullDisk;
using varnel::test::FullDiskWay;
using varnel::test::SmallFileSystem;

/// Writes 1000-byte pieces to a new file `path` until one is refused or
/// `limit` bytes are in; answers the bytes in and the errno of the refusal
/// (0 if none).
std::pair<qint64, int> writeUntilRefused(const QString& path, qint64 limit)
{
    const int fd = ::open(path.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return {-1, errno};
    const std::vector<char> piece(1000, 'x');
    qint64 in = 0;
    int error = 0;
    while (in < limit) {
        const ssize_t written = ::write(fd, piece.data(), piece.size());
        if (written < 0) {
            error = errno;
            break;
        }
        in += written;
    }
    ::close(fd);
    return {in, error};
}

/// Whether anything is mounted on `folder` in this program's namespace.
bool mountedHere(const QString& folder)
{
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QByteArray field = " " + folder.toLocal8Bit() + " ";
    return table.readAll().contains(field);
}

class SmallFileSystemTest : public ::testing::TestWithParam<SmallFileSystem::Way>
{
};

TEST_P(SmallFileSystemTest, AWritePastItsRoomIsRefusedAsOnAFullDiskAndNothingStaysMounted)
{
    QString root;
    QString mountPoint;
    {
        SmallFileSystem disk(64 * 1024, GetParam());
        if (!disk.isValid())
            GTEST_SKIP() << disk.whyNot().toStdString();
        EXPECT_EQ(disk.inChildNamespace(), GetParam() == SmallFileSystem::Way::ChildNamespace
                                               || (GetParam() == SmallFileSystem::Way::Any && ::geteuid() != 0));
        root = QFileInfo(disk.path()).absolutePath();
        mountPoint = disk.inChildNamespace() ? root.mid(root.indexOf(QLatin1String("/root/")) + 5) : root;
        EXPECT_EQ(mountedHere(mountPoint), !disk.inChildNamespace());
        EXPECT_EQ(disk.freeBytes(), 64 * 1024);
        const auto [in, error] = writeUntilRefused(disk.filePath("big"), 1 << 20);
        EXPECT_EQ(in, 64 * 1024);
        EXPECT_EQ(error, ENOSPC);
        EXPECT_STREQ(std::strerror(error), "No space left on device");
    }
    EXPECT_FALSE(QFileInfo::exists(root)) << root.toStdString();
    EXPECT_FALSE(mountedHere(mountPoint));
}

TEST_P(SmallFileSystemTest, AFillLeavesTheRoomAskedInWholeBlocksUntilItIsLetGo)
{
    SmallFileSystem disk(256 * 1024, GetParam());
    if (!disk.isValid())
        GTEST_SKIP() << disk.whyNot().toStdString();
    const qint64 block = SmallFileSystem::blockSize();
    {
        const auto full = disk.fill(3 * block + 100);
        ASSERT_TRUE(full);
        EXPECT_EQ(disk.freeBytes(), 3 * block);
        const auto [in, error] = writeUntilRefused(disk.filePath("take"), 1 << 20);
        EXPECT_EQ(in, 3 * block);
        EXPECT_EQ(error, ENOSPC);
        EXPECT_FALSE(disk.fill(5 * block)) << "less room than that is left";
    }
    ASSERT_TRUE(QFile::remove(disk.filePath("take")));
    EXPECT_EQ(disk.freeBytes(), 256 * 1024) << "the filler went with the scope";
    EXPECT_EQ(QDir(disk.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
}

INSTANTIATE_TEST_SUITE_P(Ways, SmallFileSystemTest,
                         ::testing::Values(SmallFileSystem::Way::Any, SmallFileSystem::Way::ChildNamespace,
                                           SmallFileSystem::Way::Here),
                         [](const auto& info) {
                             switch (info.param) {
                             case SmallFileSystem::Way::Any:
                                 return std::string("Any");
                             case SmallFileSystem::Way::ChildNamespace:
                                 return std::string("ChildNamespace");
                             case SmallFileSystem::Way::Here:
                                 break;
                             }
                             return std::string("Here");
                         });

class FullDiskTest : public ::testing::TestWithParam<FullDiskWay>
{
};

// One body, both ways: a file in the disk's folder is refused past the
// room with the way's own reason, and takes writes again afterwards.
TEST_P(FullDiskTest, AFileGrowingPastTheRoomIsRefusedWithTheWaysReason)
{
    FullDisk disk(GetParam());
    if (!disk.isValid())
        GTEST_SKIP() << disk.whyNot().toStdString();
    const qint64 room = 4 * SmallFileSystem::blockSize();
    {
        const auto full = disk.fill(room);
        ASSERT_TRUE(full);
        const auto [in, error] = writeUntilRefused(disk.filePath("out"), 1 << 20);
        EXPECT_EQ(in, room);
        EXPECT_EQ(QString::fromLocal8Bit(std::strerror(error)), disk.reason());
    }
    EXPECT_EQ(disk.reason(), GetParam() == FullDiskWay::NoSpace ? "No space left on device" : "File too large");
    const auto [in, error] = writeUntilRefused(disk.filePath("out"), 2 * room);
    EXPECT_GE(in, 2 * room);
    EXPECT_EQ(error, 0) << "the room is back once the fill is let go";
}

INSTANTIATE_TEST_SUITE_P(Ways, FullDiskTest, ::testing::Values(FullDiskWay::FileSizeLimit, FullDiskWay::NoSpace),
                         [](const auto& info) { return std::string(FullDisk::nameOf(info.param)); });

} // namespace
