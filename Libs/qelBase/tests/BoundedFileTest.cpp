// The opener and bounded reader of outside files on real files of every
// kind made in the test: only a regular file opens, everything else is
// refused at once with what it is; a file swapped for a FIFO after the open
// is still the file read; a file past the bound is refused unread.

#include "qelBase/BoundedFile.h"

#include "TestSupport/FifoRescue.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using varnel::test::TempDir;

QByteArray encoded(const QString& path)
{
    return QFile::encodeName(path);
}

bool makeFifo(const QString& path)
{
    return ::mkfifo(encoded(path).constData(), 0600) == 0;
}

/// A socket bound at `path`; the socket itself stays open for the test.
int bindSocket(const QString& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const QByteArray name = encoded(path);
    if (fd < 0 || size_t(name.size()) >= sizeof address.sun_path)
        return -1;
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct Kind
{
    const char* name;
    /// Makes the item at the path; false when it could not.
    std::function<bool(const QString&)> make;
    /// What the refusal says; null for a file that opens.
    const char* refusal;
};

} // namespace

TEST(BoundedFile, OnlyARegularFileOpensAndEveryOtherKindIsRefusedAtOnceWithWhatItIs)
{
    TempDir dir;
    int socket = -1;
    const Kind kinds[] = {
        {"regular file", [&](const QString& p) { return !dir.writeFile(QFileInfo(p).fileName(), "bytes").isEmpty(); },
         nullptr},
        {"empty file", [&](const QString& p) { return !dir.writeFile(QFileInfo(p).fileName(), "").isEmpty(); },
         nullptr},
        {"FIFO", makeFifo, "it is a FIFO"},
        {"link to a FIFO",
         [&](const QString& p) { return makeFifo(p + ".fifo") && QFile::link(p + ".fifo", p); }, "it is a FIFO"},
        {"folder", [](const QString& p) { return QDir().mkdir(p); }, "it is a folder"},
        {"socket", [&](const QString& p) { return (socket = bindSocket(p)) >= 0; }, "it is a socket"},
        {"link to /dev/zero", [](const QString& p) { return QFile::link("/dev/zero", p); }, "it is a device"},
        {"link to /dev/null", [](const QString& p) { return QFile::link("/dev/null", p); }, "it is a device"},
        {"missing", [](const QString&) { return true; }, "No such file or directory"},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const QString path = dir.filePath(QString::fromLatin1(kind.name).replace(' ', '_').replace('/', '_'));
        ASSERT_TRUE(kind.make(path));
        // The only writer a FIFO would wait for comes after ten seconds: a
        // held open fails the test instead of hanging it.
        struct stat named = {};
        std::optional<varnel::test::FifoRescue> rescue;
        if (::stat(encoded(path).constData(), &named) == 0 && S_ISFIFO(named.st_mode))
            rescue.emplace(path);

        QString error;
        const qel::Descriptor file(qel::openRegularFile(path, &error));
        QByteArray bytes = "left over";
        QString readError;
        const bool read = qel::readRegularFile(path, 100, &bytes, &readError);
        // The engine's callers get the same text.
        std::string text;
        const qel::Descriptor again(qel::openRegularFile(encoded(path).constData(), &text));
        // And Qt's file classes.
        QFile qtFile(path);
        QString qtError;
        const bool qtOpened = qel::openForReading(qtFile, QIODevice::ReadOnly, &qtError);
        const bool held = rescue && rescue->stop();
        EXPECT_FALSE(held) << "the open waited on what the name leads to";
        if (!kind.refusal) {
            ASSERT_GE(file.get(), 0) << error.toStdString();
            // Handed on, it reads as any descriptor does.
            EXPECT_EQ(::fcntl(file.get(), F_GETFL) & O_NONBLOCK, 0);
            EXPECT_TRUE(read) << readError.toStdString();
            EXPECT_EQ(bytes, QFileInfo(path).size() ? QByteArray("bytes") : QByteArray());
        } else {
            EXPECT_LT(file.get(), 0);
            EXPECT_EQ(error, QString::fromLatin1(kind.refusal));
            EXPECT_FALSE(read);
            EXPECT_TRUE(bytes.isEmpty());
            EXPECT_EQ(readError, QString::fromLatin1(kind.refusal));
        }
        EXPECT_EQ(again.get() >= 0, kind.refusal == nullptr);
        EXPECT_EQ(qtOpened, kind.refusal == nullptr);
        if (kind.refusal) {
            EXPECT_EQ(text, kind.refusal);
            EXPECT_EQ(qtError, QString::fromLatin1(kind.refusal));
        }
    }
    if (socket >= 0)
        ::close(socket);
}

TEST(BoundedFile, ALinkIsRefusedAsALinkWhenTheCallerFollowsNone)
{
    TempDir dir;
    const QString target = dir.writeFile("target", "bytes");
    ASSERT_TRUE(QFile::link(target, dir.filePath("link")));
    QString error;
    const qel::Descriptor file(qel::openRegularFile(dir.filePath("link"), &error, O_NOFOLLOW));
    EXPECT_LT(file.get(), 0);
    EXPECT_EQ(error, "it is a link");
    const qel::Descriptor followed(qel::openRegularFile(dir.filePath("link"), &error));
    EXPECT_GE(followed.get(), 0);
}

// A reader that takes a name (a C++ stream) reads the file that was checked,
// whatever stands under its name since.
TEST(BoundedFile, TheDescriptorsNameOpensTheFileCheckedEvenOnceAFifoTookItsName)
{
    TempDir dir;
    const QString path = dir.writeFile("song", "the song");
    QString error;
    const qel::Descriptor file(qel::openRegularFile(path, &error));
    ASSERT_GE(file.get(), 0) << error.toStdString();
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(makeFifo(path));
    varnel::test::FifoRescue rescue(path);

    std::ifstream stream(qel::descriptorPath(file.get()), std::ios::binary);
    const std::string read((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(rescue.stop());
    EXPECT_EQ(read, "the song");
}

// A file held open is read again from its start, as it was opened, however
// its name has been taken since.
TEST(BoundedFile, AFileHeldOpenReadsAgainFromItsStartEvenOnceAFifoTookItsName)
{
    TempDir dir;
    const QString path = dir.writeFile("song", "the song");
    QFile file(path);
    QString error;
    ASSERT_TRUE(qel::openForReading(file, QIODevice::ReadOnly, &error)) << error.toStdString();
    QByteArray bytes;
    ASSERT_TRUE(qel::readOpenedFile(file, 100, &bytes, &error)) << error.toStdString();
    EXPECT_EQ(bytes, "the song");
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(makeFifo(path));
    varnel::test::FifoRescue rescue(path);
    EXPECT_TRUE(qel::readOpenedFile(file, 100, &bytes, &error)) << error.toStdString();
    EXPECT_FALSE(rescue.stop());
    EXPECT_EQ(bytes, "the song");
    EXPECT_FALSE(qel::readOpenedFile(file, 4, &bytes, &error));
    EXPECT_EQ(error, qel::largerThan(4));
}

TEST(BoundedFile, AFileLargerThanTheBoundIsRefusedUnreadAndOneAtTheBoundIsRead)
{
    TempDir dir;
    const QString exact = dir.writeFile("exact", QByteArray(100, 'x'));
    QByteArray bytes;
    QString error;
    EXPECT_TRUE(qel::readRegularFile(exact, 100, &bytes, &error)) << error.toStdString();
    EXPECT_EQ(bytes.size(), 100);

    // Sparse: its size says a gigabyte, and nothing of it is on the disk.
    const QString huge = dir.filePath("huge");
    {
        QFile file(huge);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(qint64(1) << 30));
    }
    EXPECT_FALSE(qel::readRegularFile(huge, 100, &bytes, &error));
    EXPECT_TRUE(bytes.isEmpty());
    EXPECT_EQ(error, qel::largerThan(100));
    EXPECT_EQ(error, "it is larger than 100 bytes");
}
