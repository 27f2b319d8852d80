// The opener and bounded reader of outside files on real files of every
// kind made in the test: only a regular file opens, everything else is
// refused at once with what it is; a file swapped for a FIFO after the open
// is still the file read; a file past the bound is refused unread.

#include "qelBase/BoundedFile.h"

#include "TestSupport/FifoRescue.h"
#include "TestSupport/OpenerWatch.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/WithoutProc.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtCore/private/qabstractfileengine_p.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <istream>
#include <memory>
#include <optional>
#include <vector>
#include <string>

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

// A C++ stream reads the descriptor the opener gave, whatever stands under
// the file's name since: no name is opened again.
TEST(BoundedFile, AStreamOverTheDescriptorReadsTheFileFoundEvenOnceAFifoTookItsName)
{
    TempDir dir;
    const QString path = dir.writeFile("song", "the song");
    QString error;
    auto file = std::make_shared<const qel::Descriptor>(qel::openRegularFile(path, &error));
    ASSERT_GE(file->get(), 0) << error.toStdString();
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(makeFifo(path));
    varnel::test::FifoRescue rescue(path);

    qel::DescriptorStreamBuffer buffer(file);
    std::istream stream(&buffer);
    const std::string read((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(rescue.stop());
    EXPECT_EQ(read, "the song");
}

// Reads and seeks across a buffer far smaller than the file, as the WAV
// reader walks chunk headers and reads its data: every byte where it lies,
// two streams on one descriptor each at its own place, and a file that grew
// read on past its old end.
TEST(BoundedFile, AStreamOverTheDescriptorReadsEveryByteWhereItLiesAndWhatTheFileGains)
{
    TempDir dir;
    QByteArray bytes;
    for (int i = 0; i < 1000; ++i)
        bytes.append(char(i * 7 + i / 256));
    const QString path = dir.writeFile("file", bytes);
    auto file = std::make_shared<const qel::Descriptor>(qel::openRegularFile(path));
    ASSERT_GE(file->get(), 0);
    qel::DescriptorStreamBuffer small(file, 16);
    qel::DescriptorStreamBuffer other(file, 16);
    std::istream first(&small);
    std::istream second(&other);
    struct Step
    {
        std::streamoff at;
        std::streamsize count;
    };
    // In the buffer, back within it, past it, large reads that bypass it,
    // the last bytes, and past the end.
    const Step steps[] = {{0, 4}, {2, 4}, {10, 20}, {5, 3}, {900, 64}, {100, 300}, {995, 10}, {1000, 1}, {0, 1000}};
    for (const Step& step : steps) {
        SCOPED_TRACE(std::to_string(step.at) + " + " + std::to_string(step.count));
        for (std::istream* stream : {&first, &second}) {
            stream->clear();
            stream->seekg(step.at);
            std::string got(size_t(step.count), '\0');
            stream->read(got.data(), step.count);
            got.resize(size_t(stream->gcount()));
            EXPECT_EQ(QByteArray::fromStdString(got), bytes.mid(int(step.at), int(step.count)));
        }
        // The other stream read elsewhere in between: each keeps its place.
        first.clear();
        EXPECT_EQ(first.tellg(), std::streamoff(std::min<std::streamoff>(step.at + step.count, bytes.size())));
    }
    first.clear();
    first.seekg(0, std::ios::end);
    EXPECT_EQ(first.tellg(), std::streamoff(1000));

    QFile grow(path);
    ASSERT_TRUE(grow.open(QIODevice::Append));
    ASSERT_EQ(grow.write("more"), 4);
    grow.close();
    first.clear();
    first.seekg(0, std::ios::end);
    EXPECT_EQ(first.tellg(), std::streamoff(1004));
    first.seekg(998);
    std::string tail(6, '\0');
    first.read(tail.data(), 6);
    EXPECT_EQ(QByteArray::fromStdString(tail), bytes.right(2) + "more");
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

// A file that holds more than its size said when it was taken (one that
// grew since; a file of /proc, whose size says 0, is one): it is read to
// one byte past the bound at most, never followed further, and refused.
// The bound is the test's own: 16 bytes.
TEST(BoundedFile, AFileThatGrewPastTheBoundIsReadOneBytePastItAndRefused)
{
    const qel::Descriptor status(qel::openRegularFile(QStringLiteral("/proc/self/status")));
    ASSERT_GE(status.get(), 0);
    struct stat said = {};
    ASSERT_EQ(::fstat(status.get(), &said), 0);
    ASSERT_EQ(said.st_size, 0) << "its size says what it holds";
    QByteArray bytes;
    QString error;
    EXPECT_FALSE(qel::readOpenedRegularFile(status.get(), 16, &bytes, &error));
    EXPECT_EQ(error, "it is larger than 16 bytes");
    EXPECT_TRUE(bytes.isEmpty());
    EXPECT_EQ(::lseek(status.get(), 0, SEEK_CUR), 17) << "the read went on past the bound";

    // Within the bound it is read whole.
    const qel::Descriptor again(qel::openRegularFile(QStringLiteral("/proc/self/status")));
    ASSERT_GE(again.get(), 0);
    EXPECT_TRUE(qel::readOpenedRegularFile(again.get(), 1 << 20, &bytes, &error)) << error.toStdString();
    EXPECT_TRUE(bytes.startsWith("Name:")) << bytes.left(40).toStdString();
    EXPECT_GT(bytes.size(), 17);
}

namespace {

using varnel::test::AtFound;
using varnel::test::noReaderOn;
using varnel::test::openOn;

/// The two ways into the opener: a whole name, and a name in a folder the
/// caller holds open. Each opens `name` in `folder`; `watched` is the name
/// as that opener is given it (what AtFound watches).
struct Opener
{
    const char* name;
    std::function<int(const QString& folder, const QString& name, QString* error)> open;
    std::function<QString(const QString& folder, const QString& name)> watched;
};

const Opener kOpeners[] = {
    {"by its whole name",
     [](const QString& folder, const QString& name, QString* error) {
         return qel::openRegularFile(folder + '/' + name, error);
     },
     [](const QString& folder, const QString& name) { return folder + '/' + name; }},
    {"in its folder",
     [](const QString& folder, const QString& name, QString* error) {
         const qel::Descriptor at(::open(encoded(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
         return qel::openRegularFileAt(at.get(), encoded(name).constData(), error);
     },
     [](const QString&, const QString& name) { return name; }},
};

} // namespace

// The opener finds what a name leads to without opening it, by its whole
// name as in a folder held open: held there, a FIFO has no reader, and a
// terminal master (whose open makes a new terminal) and a FIFO are open on
// no descriptor of the process.
TEST(BoundedFile, WhatIsNoRegularFileIsNeverOpenedToFindWhatItIs)
{
    TempDir dir;
    const QString fifo = dir.filePath("fifo");
    ASSERT_TRUE(makeFifo(fifo));
    ASSERT_TRUE(QFile::link(fifo, dir.filePath("link-to-fifo")));
    const bool hasPtmx = QFileInfo::exists("/dev/ptmx");
    if (hasPtmx) {
        ASSERT_TRUE(QFile::link("/dev/ptmx", dir.filePath("link-to-ptmx")));
    }
    struct Case
    {
        QString folder;
        QString name;
        QString target;
        const char* refusal;
    };
    std::vector<Case> cases = {
        {dir.path(), "fifo", fifo, "it is a FIFO"},
        {dir.path(), "link-to-fifo", fifo, "it is a FIFO"},
    };
    if (hasPtmx) {
        cases.push_back({"/dev", "ptmx", "/dev/ptmx", "it is a device"});
        cases.push_back({dir.path(), "link-to-ptmx", "/dev/ptmx", "it is a device"});
    }
    for (const Opener& opener : kOpeners) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(opener.name) + ": " + c.name.toStdString());
            varnel::test::FifoRescue rescue(fifo);
            int heldOpen = -1;
            bool noReader = false;
            AtFound found(opener.watched(c.folder, c.name), [&] {
                heldOpen = openOn(c.target);
                noReader = c.target != fifo || noReaderOn(fifo);
            });
            QString error;
            const qel::Descriptor file(opener.open(c.folder, c.name, &error));
            EXPECT_FALSE(rescue.stop());
            ASSERT_EQ(found.passes(), 1);
            EXPECT_EQ(heldOpen, 0) << "what the name leads to was opened to find what it is";
            EXPECT_TRUE(noReader) << "the FIFO was opened for reading";
            EXPECT_LT(file.get(), 0);
            EXPECT_EQ(error, QString::fromLatin1(c.refusal));
        }
    }
}

// A FIFO, or a link to a terminal master, put in the name's place once the
// opener found a regular file there, is never opened, by either opener:
// the file found is the one read, and the FIFO has had no reader.
TEST(BoundedFile, WhatTakesTheNamesPlaceOnceARegularFileIsFoundIsNeverOpened)
{
    TempDir dir;
    const QString song = dir.filePath("song");
    struct Taker
    {
        const char* name;
        /// Makes what takes the name at `path`; false when it could not.
        std::function<bool(const QString&)> make;
        QString target;
    };
    std::vector<Taker> takers = {{"FIFO", makeFifo, song}};
    if (QFileInfo::exists("/dev/ptmx"))
        takers.push_back({"link to /dev/ptmx", [](const QString& p) { return QFile::link("/dev/ptmx", p); },
                          QStringLiteral("/dev/ptmx")});
    for (const Opener& opener : kOpeners) {
        for (const Taker& taker : takers) {
            SCOPED_TRACE(std::string(opener.name) + ": " + taker.name);
            QFile::remove(song);
            ASSERT_FALSE(dir.writeFile("song", "the song").isEmpty());
            const QString other = dir.filePath("other");
            QFile::remove(other);
            ASSERT_TRUE(taker.make(other));
            varnel::test::FifoRescue rescue(song);
            AtFound found(opener.watched(dir.path(), "song"), [&] {
                ::rename(encoded(other).constData(), encoded(song).constData());
            });
            QString error;
            const qel::Descriptor file(opener.open(dir.path(), "song", &error));
            ASSERT_EQ(found.passes(), 1);
            ASSERT_GE(file.get(), 0) << error.toStdString();
            EXPECT_EQ(openOn(taker.target), 0) << "what took the name was opened";
            if (taker.target == song) {
                EXPECT_TRUE(noReaderOn(song)) << "the FIFO was opened for reading";
            }
            EXPECT_FALSE(rescue.stop());
            QByteArray bytes;
            EXPECT_TRUE(qel::readOpenedRegularFile(file.get(), 100, &bytes, &error)) << error.toStdString();
            EXPECT_EQ(bytes, "the song");
        }
    }
}

namespace {

/// A content file whose open succeeds and whose every read fails, as a
/// packed file on a disk that fails does.
class FailingContentEngine : public QAbstractFileEngine
{
public:
    explicit FailingContentEngine(const QString& name) : m_name(name) {}
    bool open(QIODevice::OpenMode) override { return true; }
    bool close() override { return true; }
    qint64 size() const override { return 10; }
    qint64 pos() const override { return 0; }
    bool seek(qint64) override { return true; }
    qint64 read(char*, qint64) override
    {
        setError(QFile::ReadError, QStringLiteral("Input/output error"));
        return -1;
    }
    FileFlags fileFlags(FileFlags) const override { return ExistsFlag | FileType | ReadOwnerPerm; }
    QString fileName(FileName) const override { return m_name; }

private:
    const QString m_name;
};

class FailingContent : public QAbstractFileEngineHandler
{
public:
    QAbstractFileEngine* create(const QString& name) const override
    {
        return name.startsWith(QLatin1String("vfs:failing")) || name.startsWith(QLatin1String("/vfs:failing"))
                   ? new FailingContentEngine(name)
                   : nullptr;
    }
};

} // namespace

TEST(BoundedFile, AContentReadThatFailsIsAFailureWithItsReason)
{
    FailingContent content;
    QByteArray bytes = "left over";
    QString error;
    EXPECT_FALSE(qel::readRegularFile(QStringLiteral("vfs:failing/Song.xml"), 100, &bytes, &error));
    EXPECT_EQ(error, "Input/output error");
    EXPECT_TRUE(bytes.isEmpty());
}

namespace {

using varnel::test::WithoutProc;

/// "" when `got` is `want`, else what differs, for a piece run in a child.
std::string differs(const char* what, const QString& got, const QString& want)
{
    return got == want ? std::string()
                       : std::string(what) + ": \"" + got.toStdString() + "\", not \"" + want.toStdString() + "\"\n";
}

class BoundedFileWithoutProc : public ::testing::TestWithParam<WithoutProc::Way>
{
};

/// What is read of `name` in `folder` in the child: the bytes, or
/// "refused: why".
using ReadOf = std::function<QString(const QString& folder, const QString& name, int flags)>;

QString readResult(bool read, const QByteArray& bytes, const QString& error)
{
    return read ? QString::fromLatin1(bytes) : QStringLiteral("refused: ") + error;
}

/// Through the whole name, as readRegularFile reads it.
QString readByName(const QString& folder, const QString& name, int flags)
{
    QByteArray bytes;
    QString error;
    const bool read = qel::readRegularFile(folder + '/' + name, 100, &bytes, &error, flags);
    return readResult(read, bytes, error);
}

/// Through the name in its folder, held open.
QString readInFolder(const QString& folder, const QString& name, int flags)
{
    const qel::Descriptor at(::open(encoded(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    QByteArray bytes;
    QString error;
    const qel::Descriptor file(qel::openRegularFileAt(at.get(), encoded(name).constData(), &error, flags));
    const bool read = file.get() >= 0 && qel::readOpenedRegularFile(file.get(), 100, &bytes, &error);
    return readResult(read, bytes, error);
}

} // namespace

// Where /proc is not mounted the opener still opens only the regular file
// it found: by the file's handle where the process may (a FIFO or another
// regular file put in the name's place is never opened, the file found is
// read), else by the name again with no wait, refused when the name no
// longer leads to the file found. Links are followed, or refused with O_NOFOLLOW, as with /proc; a
// name in a folder held open is taken there at every step.
TEST_P(BoundedFileWithoutProc, TheOpenerReadsOnlyTheRegularFileItFound)
{
    TempDir dir;
    const QString song = dir.writeFile("song", "the song");
    ASSERT_TRUE(QFile::link(song, dir.filePath("link")));
    ASSERT_TRUE(QFile::link("link", dir.filePath("link-to-link")));
    ASSERT_TRUE(makeFifo(dir.filePath("fifo")));
    const bool handles = GetParam() == WithoutProc::Way::Privileged;
    struct Way
    {
        const char* name;
        ReadOf read;
        bool wholeName;
    };
    const Way ways[] = {{"by its whole name: ", readByName, true}, {"in its folder: ", readInFolder, false}};
    for (const Way& way : ways) {
        ASSERT_FALSE(dir.writeFile(QStringLiteral("swapped-%1").arg(way.wholeName), "the song").isEmpty());
        ASSERT_TRUE(makeFifo(dir.filePath(QStringLiteral("taker-%1").arg(way.wholeName))));
        ASSERT_FALSE(dir.writeFile(QStringLiteral("replaced-%1").arg(way.wholeName), "the song").isEmpty());
        ASSERT_FALSE(dir.writeFile(QStringLiteral("another-%1").arg(way.wholeName), "another song").isEmpty());
    }

    WithoutProc child;
    const bool passed = child.run(GetParam(), [&] {
        std::string failures;
        for (const Way& way : ways) {
            const auto read = [&](const QString& name, int flags = 0) { return way.read(dir.path(), name, flags); };
            const auto watched = [&](const QString& name) { return way.wholeName ? dir.filePath(name) : name; };
            const auto says = [&](const char* what) { return std::string(way.name) + what; };
            failures += differs(says("a regular file").c_str(), read("song"), "the song");
            failures += differs(says("a link").c_str(), read("link"), "the song");
            failures += differs(says("a link to a link").c_str(), read("link-to-link"), "the song");
            failures += differs(says("a link not followed").c_str(), read("link", O_NOFOLLOW),
                                "refused: it is a link");
            bool noReader = false;
            {
                AtFound found(watched("fifo"), [&] { noReader = noReaderOn(dir.filePath("fifo")); });
                failures += differs(says("a FIFO").c_str(), read("fifo"), "refused: it is a FIFO");
                if (found.passes() != 1 || !noReader)
                    failures += says("the FIFO was opened to find what it is\n");
            }
            const QString swapped = QStringLiteral("swapped-%1").arg(way.wholeName);
            const QString taker = QStringLiteral("taker-%1").arg(way.wholeName);
            {
                AtFound found(watched(swapped), [&] {
                    ::rename(encoded(dir.filePath(taker)).constData(), encoded(dir.filePath(swapped)).constData());
                });
                failures += differs(says("a FIFO put in the file's place").c_str(), read(swapped),
                                    handles ? QStringLiteral("the song")
                                            : QStringLiteral("refused: it was replaced while it was opened"));
            }
            // Another regular file, which opens as well as the one found
            // would: only the file found is ever read.
            const QString replaced = QStringLiteral("replaced-%1").arg(way.wholeName);
            const QString another = QStringLiteral("another-%1").arg(way.wholeName);
            AtFound found(watched(replaced), [&] {
                ::rename(encoded(dir.filePath(another)).constData(), encoded(dir.filePath(replaced)).constData());
            });
            failures += differs(says("another regular file put in the file's place").c_str(), read(replaced),
                                handles ? QStringLiteral("the song")
                                        : QStringLiteral("refused: it was replaced while it was opened"));
        }
        return failures;
    });
    if (!passed && !child.whyNot().isEmpty())
        GTEST_SKIP() << "no namespace without /proc: " << child.whyNot().toStdString();
    EXPECT_TRUE(passed) << child.failure().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Ways, BoundedFileWithoutProc,
                         ::testing::Values(WithoutProc::Way::Privileged, WithoutProc::Way::UserNamespace),
                         [](const ::testing::TestParamInfo<WithoutProc::Way>& info) {
                             return info.param == WithoutProc::Way::Privileged ? "Privileged" : "UserNamespace";
                         });
