/*
 * Gives tests a disk that really runs full: a small tmpfs, or a plain folder combined with a limit
 * on file size. The tmpfs is mounted directly where that is permitted, else by a forked child in
 * its own namespaces, whose mount is then reached through /proc. That child must live as long as
 * the file system is used, so it waits on a pipe which the destructor closes. fill() takes up the
 * space down to a chosen remainder and gives it back when the last holder of its result lets go.
 */
#include "TestSupport/SmallFileSystem.h"

#include "TestSupport/FileSizeLimit.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <utility>

#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace varnel::test {

namespace {

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

/// Writes `text` to `path` with system calls alone (the child of a fork
/// in a program with threads may call nothing else).
bool writeWhole(const char* path, const char* text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The kernel wants an id map in a single write, so a short write counts as failure and is not
    // continued.
    const size_t size = std::strlen(text);
    const bool written = ::write(fd, text, size) == ssize_t(size);
    return ::close(fd) == 0 && written;
}

/// The child's part: a user and mount namespace of its own (only a mount
/// namespace where no user namespace may be made but mounts may), the
/// tmpfs mounted there, the answer (0, else the errno of the step that
/// failed) written to `ready`, then a wait on `hold` until the test
/// program closes it or dies. System calls only, and no return.
[[noreturn]] void childMain(const char* mountPoint, const char* options, const char* uidMap, const char* gidMap,
                            int ready, int hold)
{
    int error = 0;
    // The order of the writes matters: without privileges, gid_map may be written only after
    // setgroups has been set to "deny".
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
        // Inside, the test program's user is root, which may mount.
        if (!writeWhole("/proc/self/setgroups", "deny") || !writeWhole("/proc/self/uid_map", uidMap)
            || !writeWhole("/proc/self/gid_map", gidMap))
            error = errno ? errno : EPERM;
    } else if (::unshare(CLONE_NEWNS) != 0) {
        error = errno;
    }
    // Nothing mounted here reaches the namespace the child came from.
    if (error == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        error = errno;
    if (error == 0 && ::mount("varnel-test", mountPoint, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, options) != 0)
        error = errno;
    // The answer is a single byte, so a larger errno is cut to 255.
    const unsigned char answer = (unsigned char)(error > 255 ? 255 : error);
    (void)!::write(ready, &answer, 1);
    ::close(ready);
    // The mount lives only as long as a process is in its namespace, so the child stays. Its read
    // returns 0 once the last write end of the pipe is closed, which also happens if the test
    // program dies.
    if (error == 0) {
        char byte;
        while (::read(hold, &byte, 1) < 0 && errno == EINTR) {
        }
    }
    ::_exit(0);
}

/// The filler, removed when the last holder lets it go.
struct RemovedAtEnd
{
    explicit RemovedAtEnd(QString name) : file(std::move(name)) {}
    ~RemovedAtEnd() { QFile::remove(file); }
    RemovedAtEnd(const RemovedAtEnd&) = delete;
    RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;
    const QString file;
};

} // namespace

SmallFileSystem::SmallFileSystem(qint64 bytes, Way way)
    : m_mountPoint(QDir::temp().filePath(QStringLiteral("varnel-small-fs-XXXXXX")))
{
    if (!m_mountPoint.isValid()) {
        m_whyNot = QStringLiteral("no folder to mount it on: ") + m_mountPoint.errorString();
        return;
    }
    const qint64 block = blockSize();
    // Rounded up to whole pages, at least one. With pages of 4096, 10000 bytes become 12288 and 0
    // becomes 4096.
    bytes = (std::max<qint64>(bytes, block) + block - 1) / block * block;
    // Without a fixed way, the direct mount is tried first and the child only if that fails.
    const bool mounted = way == Way::ChildNamespace ? mountInChild(bytes)
                         : way == Way::Here         ? mountHere(bytes)
                                                    : mountHere(bytes) || mountInChild(bytes);
    if (!mounted)
        return;
    if (!QDir(m_root).mkdir(QStringLiteral("disk"))) {
        m_whyNot = QStringLiteral("no folder could be made on it");
        // With no root, freeBytes() answers -1 and fill() refuses.
        m_root.clear();
    }
}

SmallFileSystem::~SmallFileSystem()
{
    // Done here in the body, because the mount point's folder is removed afterwards with the
    // members. The detaching form succeeds even while files on it are still open.
    if (m_mountedHere && ::umount2(m_mountPoint.path().toLocal8Bit().constData(), MNT_DETACH) != 0)
        qWarning("SmallFileSystem: %s stays mounted: %s", qPrintable(m_mountPoint.path()),
                 std::strerror(errno));
    // Must come before the wait: closing the pipe is what makes the child exit, and waiting first
    // would block for good.
    if (m_holdChild >= 0)
        ::close(m_holdChild);
    if (m_child > 0) {
        int status = 0;
        while (::waitpid(m_child, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

bool SmallFileSystem::mountHere(qint64 bytes)
{
    const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0700";
    if (::mount("varnel-test", m_mountPoint.path().toLocal8Bit().constData(), "tmpfs",
                MS_NOSUID | MS_NODEV | MS_NOEXEC, options.constData())
        != 0) {
        m_whyNot = QStringLiteral("mount: ") + errnoText(errno);
        return false;
    }
    // Set before the check below, so that the destructor unmounts even if the check fails.
    m_mountedHere = true;
    if (!isTmpfs(m_mountPoint.path())) {
        m_whyNot = QStringLiteral("the mount is not seen");
        return false;
    }
    m_root = m_mountPoint.path();
    return true;
}

bool SmallFileSystem::mountInChild(qint64 bytes)
{
    // Kept so that, when both ways fail, the message gives both reasons, joined by "; ".
    const QString mountHereFailed = m_whyNot;
    const auto failed = [&](const QString& why) {
        m_whyNot = (mountHereFailed.isEmpty() ? QString() : mountHereFailed + QStringLiteral("; ")) + why;
        return false;
    };
    // Everything the child needs is made before the fork.
    const QByteArray mountPoint = m_mountPoint.path().toLocal8Bit();
    const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0700";
    // One id only: for user 1000 the line is "0 1000 1", which makes that user 0 inside the
    // namespace.
    const QByteArray uidMap = "0 " + QByteArray::number(uint(::geteuid())) + " 1\n";
    const QByteArray gidMap = "0 " + QByteArray::number(uint(::getegid())) + " 1\n";
    int ready[2];
    int hold[2];
    // Close-on-exec keeps programs started later from inheriting the hold pipe, whose open write
    // end would keep the child alive.
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return failed(QStringLiteral("pipe: ") + errnoText(errno));
    if (::pipe2(hold, O_CLOEXEC) != 0) {
        // Saved because the closes may change errno.
        const int error = errno;
        ::close(ready[0]);
        ::close(ready[1]);
        return failed(QStringLiteral("pipe: ") + errnoText(error));
    }
    const pid_t child = ::fork();
    // The child drops its copy of the hold pipe's write end, or its own read could never see the
    // end. childMain() does not return, so the code below belongs to the parent.
    if (child == 0) {
        ::close(ready[0]);
        ::close(hold[1]);
        childMain(mountPoint.constData(), options.constData(), uidMap.constData(), gidMap.constData(), ready[1],
                  hold[0]);
    }
    // Saved before the closes. Closing the parent's write end of the ready pipe lets the read
    // below end if the child dies without answering.
    const int forkError = errno;
    ::close(ready[1]);
    ::close(hold[0]);
    if (child < 0) {
        ::close(ready[0]);
        ::close(hold[1]);
        return failed(QStringLiteral("fork: ") + errnoText(forkError));
    }
    // Recorded before the answer is known, so the destructor ends and reaps the child whichever
    // step fails.
    m_child = child;
    m_holdChild = hold[1];
    unsigned char answer = 255;
    ssize_t got;
    while ((got = ::read(ready[0], &answer, 1)) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    if (got != 1)
        return failed(QStringLiteral("the child namespace ended unanswered"));
    if (answer != 0)
        return failed(QStringLiteral("mount in a user namespace: ") + errnoText(answer));
    // /proc/<pid>/root shows the tree as that process sees it: for child 4242 and mount point
    // /tmp/x, the path is /proc/4242/root/tmp/x.
    const QString root = QStringLiteral("/proc/%1/root%2").arg(child).arg(m_mountPoint.path());
    if (!isTmpfs(root))
        return failed(QStringLiteral("the child's mount cannot be reached through /proc"));
    // Drops the reason a failed direct mount may have left, since this way worked.
    m_whyNot.clear();
    m_root = root;
    return true;
}

bool SmallFileSystem::isTmpfs(const QString& path) const
{
    struct statfs info;
    return ::statfs(path.toLocal8Bit().constData(), &info) == 0 && info.f_type == TMPFS_MAGIC;
}

qint64 SmallFileSystem::freeBytes() const
{
    struct statvfs info;
    if (m_root.isEmpty() || ::statvfs(m_root.toLocal8Bit().constData(), &info) != 0)
        return -1;
    // Blocks open to unprivileged users times the fragment size, the unit in which statvfs counts
    // them.
    return qint64(info.f_bavail) * qint64(info.f_frsize);
}

qint64 SmallFileSystem::blockSize()
{
    // A tmpfs keeps a file's bytes in pages.
    return qint64(::sysconf(_SC_PAGESIZE));
}

std::shared_ptr<void> SmallFileSystem::fill(qint64 room)
{
    const qint64 block = blockSize();
    // Rounded down to whole pages, as a tmpfs can keep no less: with pages of 4096, a room of 5000
    // leaves 4096, and a negative one leaves 0.
    const qint64 keep = std::max<qint64>(room, 0) / block * block;
    const qint64 free = freeBytes();
    if (free < keep)
        return nullptr;
    const QString filler = m_root + QStringLiteral("/filler-%1").arg(++m_fillers);
    const int fd = ::open(filler.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    // posix_fallocate() really takes the pages, where a file merely extended would be sparse and
    // use none. It rejects a length of 0, hence the separate test for a disk already at the wanted
    // level.
    const bool filled = free == keep || ::posix_fallocate(fd, 0, free - keep) == 0;
    ::close(fd);
    // Measured again, so that a caller either gets exactly the room asked for, in whole pages, or
    // a null result.
    if (!filled || freeBytes() != keep) {
        QFile::remove(filler);
        return nullptr;
    }
    return std::make_shared<RemovedAtEnd>(filler);
}

// -- FullDisk -----------------------------------------------------------------------

FullDisk::FullDisk(FullDiskWay way, qint64 bytes, SmallFileSystem::Way reach) : m_way(way)
{
    // Exactly one of the two members is set here, and the methods below tell the ways apart by
    // which one it is.
    if (way == FullDiskWay::FileSizeLimit)
        m_folder = std::make_unique<QTemporaryDir>();
    else
        m_fileSystem = std::make_unique<SmallFileSystem>(bytes, reach);
}

FullDisk::~FullDisk() = default;

bool FullDisk::isValid() const
{
    return m_folder ? m_folder->isValid() : m_fileSystem->isValid();
}

QString FullDisk::whyNot() const
{
    if (m_folder)
        return m_folder->isValid() ? QString() : m_folder->errorString();
    return QStringLiteral("no small file system of the test's own: ") + m_fileSystem->whyNot();
}

QString FullDisk::path() const
{
    return m_folder ? m_folder->path() : m_fileSystem->path();
}

QString FullDisk::reason() const
{
    // The system's text for the error a write meets: file too large under the size limit, no space
    // left on the tmpfs.
    return errnoText(m_way == FullDiskWay::FileSizeLimit ? EFBIG : ENOSPC);
}

const char* FullDisk::nameOf(FullDiskWay way)
{
    return way == FullDiskWay::FileSizeLimit ? "FileSizeLimit" : "NoSpace";
}

std::shared_ptr<void> FullDisk::fill(qint64 room)
{
    // In both ways the effect lasts as long as the returned pointer is held, so the caller must
    // keep it. The size limit takes the room in exact bytes, without rounding to pages.
    if (m_fileSystem)
        return m_fileSystem->fill(room);
    return std::make_shared<FileSizeLimit>(rlim_t(std::max<qint64>(room, 0)));
}

} // namespace varnel::test
