#include "qelBase/BoundedFile.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

QEL_PAUSE_HOOK_DEFINE(qel::RegularFilePausePoint);

namespace qel {

namespace {

/// The links one name may lead through, as the system counts them.
constexpr int kMaxLinkHops = 40;

/// Reads `fd` into `bytes`, sized `start` at first and grown (doubling, to
/// `most` at most) while the file fills it; stops at its end.
bool readUpTo(int fd, qint64 start, qint64 most, QByteArray* bytes, QString* error)
{
    bytes->resize(int(start));
    qint64 done = 0;
    while (done < bytes->size()) {
        const ssize_t got = ::read(fd, bytes->data() + done, size_t(bytes->size() - done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *error = errorText(errno);
            bytes->clear();
            return false;
        }
        if (got == 0)
            break; // it shrank meanwhile
        done += got;
        if (done == bytes->size() && done < most)
            bytes->resize(int(std::min<qint64>(most, done * 2)));
    }
    bytes->truncate(int(done));
    return true;
}

/// What a file that is not a regular one is instead.
QString whatItIs(mode_t mode)
{
    if (S_ISFIFO(mode))
        return QStringLiteral("it is a FIFO");
    if (S_ISDIR(mode))
        return QStringLiteral("it is a folder");
    if (S_ISSOCK(mode))
        return QStringLiteral("it is a socket");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("it is a device");
    return QStringLiteral("it is no regular file");
}


/// `open` again while a signal interrupts it.
template <class Open>
int retried(Open open)
{
    int fd;
    do
        fd = open();
    while (fd < 0 && errno == EINTR);
    return fd;
}

/// The name `path` (in the folder open at `folder`) leads to with its last
/// links resolved, so that an open of it with O_NOFOLLOW meets no link
/// (links inside the folders on the way are followed as any open follows
/// them). A name it cannot resolve further is given as it is: the open that
/// follows says why.
std::string withoutLastLinks(int folder, std::string path)
{
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        const Descriptor at(retried([&] { return ::openat(folder, path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
        struct stat what = {};
        if (at.get() < 0 || ::fstat(at.get(), &what) != 0 || !S_ISLNK(what.st_mode))
            break;
        char target[PATH_MAX];
        const ssize_t length = ::readlinkat(at.get(), "", target, sizeof target);
        if (length <= 0 || size_t(length) >= sizeof target)
            break;
        std::string next(target, size_t(length));
        const size_t slash = path.rfind('/');
        if (next.front() != '/' && slash != std::string::npos)
            next = path.substr(0, slash + 1) + next;
        path = std::move(next);
    }
    return path;
}

/// The folder a name lies in.
std::string folderOf(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    if (!slash)
        return ".";
    return slash == path ? std::string("/") : std::string(path, size_t(slash - path));
}

/// A file's handle and the mount it lies on (name_to_handle_at).
struct Handle
{
    alignas(file_handle) unsigned char storage[sizeof(file_handle) + MAX_HANDLE_SZ] = {};
    int mount = -1;

    file_handle* get() { return reinterpret_cast<file_handle*>(storage); }
    /// Of the file open at `fd` (O_PATH or not).
    bool take(int fd)
    {
        get()->handle_bytes = MAX_HANDLE_SZ;
        return ::name_to_handle_at(fd, "", get(), &mount, AT_EMPTY_PATH) == 0;
    }
};

/// The file found at `found` (an O_PATH descriptor of a regular file),
/// opened for reading by its handle: the very file, on the same mount. -1
/// where the process may not (it needs the right to search any folder),
/// where the file system keeps no handles, or where the name's folder lies
/// on another mount.
int openByHandle(int found, int at, const char* path, int mode)
{
    Handle file;
    if (!file.take(found))
        return -1;
    // The handle is read on a descriptor of its mount that is no O_PATH
    // one: the name's folder (a folder's open runs no driver's).
    const Descriptor folder(
        retried([&] { return ::openat(at, folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    Handle where;
    if (folder.get() < 0 || !where.take(folder.get()) || where.mount != file.mount)
        return -1;
    return retried([&] { return ::open_by_handle_at(folder.get(), file.get(), mode); });
}

/// The regular file found at `found` (an O_PATH descriptor, of `path` in
/// the folder open at `at`), opened for reading through that descriptor; -1
/// with `error` set when not.
int reopenFound(int found, int at, const char* path, int flags, QString* error)
{
    const int mode = O_RDONLY | O_NOCTTY | O_CLOEXEC | (flags & ~O_NOFOLLOW);
    // Through /proc, when it is /proc (a folder of another kind mounted
    // there names nothing of ours).
    const Descriptor descriptors(retried([] { return ::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    struct statfs kind = {};
    if (descriptors.get() >= 0 && ::fstatfs(descriptors.get(), &kind) == 0 && kind.f_type == PROC_SUPER_MAGIC) {
        const std::string name = std::to_string(found);
        const int fd = retried([&] { return ::openat(descriptors.get(), name.c_str(), mode); });
        if (fd < 0)
            *error = errorText(errno);
        return fd;
    }
    int fd = openByHandle(found, at, path, mode);
    if (fd >= 0)
        return fd;
    // By the name once more (whatever kept the handle from serving, this
    // open says why it cannot be read): the caller checks it is the file
    // found.
    const std::string name = (flags & O_NOFOLLOW) ? std::string(path) : withoutLastLinks(at, path);
    fd = retried([&] { return ::openat(at, name.c_str(), mode | O_NOFOLLOW | O_NONBLOCK); });
    if (fd < 0)
        *error = errno == ELOOP ? QStringLiteral("it was replaced while it was opened") : errorText(errno);
    return fd;
}

} // namespace

Descriptor::~Descriptor()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

int Descriptor::release()
{
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString largerThan(qint64 limit)
{
    return QStringLiteral("it is larger than %1 bytes").arg(limit);
}

int openRegularFile(const char* path, QString* error, int flags)
{
    return openRegularFileAt(AT_FDCWD, path, error, flags);
}

int openRegularFileAt(int folder, const char* name, QString* error, int flags)
{
    QString ignored;
    if (!error)
        error = &ignored;
    if (!name || !*name) {
        *error = errorText(ENOENT);
        errno = ENOENT;
        return -1;
    }
    // O_PATH finds what the name leads to without opening it: no driver's,
    // FIFO's or socket's open runs, and a link (with O_NOFOLLOW) is found
    // as itself.
    const Descriptor found(retried([&] { return ::openat(folder, name, O_PATH | O_CLOEXEC | flags); }));
    if (found.get() < 0) {
        // What the name led to is told by errno too (a missing file is no
        // fault to some callers).
        const int why = errno;
        *error = errorText(why);
        errno = why;
        return -1;
    }
    PauseHook<RegularFilePausePoint>::pass(RegularFilePausePoint::Found, name);
    struct stat what = {};
    if (::fstat(found.get(), &what) != 0) {
        *error = errorText(errno);
        return -1;
    }
    if (S_ISLNK(what.st_mode)) {
        *error = QStringLiteral("it is a link");
        return -1;
    }
    if (!S_ISREG(what.st_mode)) {
        *error = whatItIs(what.st_mode);
        return -1;
    }
    Descriptor file(reopenFound(found.get(), folder, name, flags, error));
    if (file.get() < 0)
        return -1;
    struct stat opened = {};
    if (::fstat(file.get(), &opened) != 0) {
        *error = errorText(errno);
        return -1;
    }
    if (opened.st_dev != what.st_dev || opened.st_ino != what.st_ino) {
        *error = QStringLiteral("it was replaced while it was opened");
        return -1;
    }
    // Only the reopen by name asked not to wait; whoever the descriptor is
    // handed on to (a stdio stream, a QFile) expects one that blocks.
    const int status = ::fcntl(file.get(), F_GETFL);
    if (status >= 0 && (status & O_NONBLOCK))
        ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK);
    return file.release();
}

int openRegularFile(const QString& path, QString* error, int flags)
{
    return openRegularFile(QFile::encodeName(path).constData(), error, flags);
}

int openRegularFile(const char* path, std::string* error, int flags)
{
    QString why;
    const int fd = openRegularFile(path, error ? &why : nullptr, flags);
    if (fd < 0 && error)
        *error = why.toStdString();
    return fd;
}

bool isContentName(const QString& path)
{
    return path.startsWith(QLatin1String("vfs:")) || path.startsWith(QLatin1String("/vfs:"));
}

bool openForReading(QFile& file, QIODevice::OpenMode mode, QString* error, int flags)
{
    QString ignored;
    if (!error)
        error = &ignored;
    if (isContentName(file.fileName())) {
        if (file.open(mode))
            return true;
    } else {
        Descriptor fd(openRegularFile(file.fileName(), error, flags));
        if (fd.get() < 0)
            return false;
        if (file.open(fd.get(), mode, QFileDevice::AutoCloseHandle)) {
            fd.release();
            return true;
        }
    }
    *error = file.errorString();
    return false;
}

bool readOpenedFile(QFile& file, qint64 limit, QByteArray* bytes, QString* error)
{
    bytes->clear();
    QString ignored;
    if (!error)
        error = &ignored;
    // A content file's handle is no descriptor.
    if (!isContentName(file.fileName())) {
        if (::lseek(file.handle(), 0, SEEK_SET) != 0) {
            *error = errorText(errno);
            return false;
        }
        return readOpenedRegularFile(file.handle(), limit, bytes, error);
    }
    if (!file.seek(0)) {
        *error = file.errorString();
        return false;
    }
    if (file.size() > limit) {
        *error = largerThan(limit);
        return false;
    }
    QByteArray read(int(file.size()), Qt::Uninitialized);
    qint64 done = 0;
    while (done < read.size()) {
        const qint64 got = file.read(read.data() + done, read.size() - done);
        if (got < 0) {
            *error = file.errorString();
            return false;
        }
        if (got == 0)
            break;
        done += got;
    }
    read.truncate(int(done));
    *bytes = read;
    return true;
}

bool readRegularFile(const QString& path, qint64 limit, QByteArray* bytes, QString* error, int flags)
{
    bytes->clear();
    QFile file(path);
    return openForReading(file, QIODevice::ReadOnly, error, flags) && readOpenedFile(file, limit, bytes, error);
}

bool canReadRegularFile(const QString& path, qint64 limit, QString* error)
{
    QFile file(path);
    if (!openForReading(file, QIODevice::ReadOnly, error))
        return false;
    if (file.size() > limit) {
        *error = largerThan(limit);
        return false;
    }
    return true;
}

bool readOpenedRegularFile(int fd, qint64 limit, QByteArray* bytes, QString* error, bool* longer)
{
    bytes->clear();
    struct stat opened = {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        *error = QStringLiteral("it is no regular file");
        return false;
    }
    if (longer) {
        *longer = opened.st_size > limit;
        const qint64 size = std::clamp<qint64>(opened.st_size, 0, limit);
        return readUpTo(fd, size, size, bytes, error);
    }
    if (opened.st_size > limit) {
        *error = largerThan(limit);
        return false;
    }
    // One byte past the bound at most: a file that grew since is refused.
    if (!readUpTo(fd, opened.st_size + 1, limit + 1, bytes, error))
        return false;
    if (bytes->size() > limit) {
        bytes->clear();
        *error = largerThan(limit);
        return false;
    }
    return true;
}

DescriptorStreamBuffer::DescriptorStreamBuffer(std::shared_ptr<const Descriptor> file, size_t bufferBytes)
    : m_file(std::move(file)), m_buffer(std::max<size_t>(bufferBytes, 1))
{
    standAt(0);
}

void DescriptorStreamBuffer::standAt(int64_t at)
{
    m_start = at;
    setg(m_buffer.data(), m_buffer.data(), m_buffer.data());
}

int64_t readAt(int fd, int64_t at, void* into, int64_t count)
{
    int64_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(fd, static_cast<char*>(into) + done, size_t(count - done), off_t(at + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += got;
    }
    return done;
}

DescriptorStreamBuffer::int_type DescriptorStreamBuffer::underflow()
{
    if (gptr() < egptr())
        return traits_type::to_int_type(*gptr());
    const int64_t at = position();
    const int64_t got = readAt(m_file->get(), at, m_buffer.data(), int64_t(m_buffer.size()));
    m_start = at;
    setg(m_buffer.data(), m_buffer.data(), m_buffer.data() + got);
    return got > 0 ? traits_type::to_int_type(*gptr()) : traits_type::eof();
}

std::streamsize DescriptorStreamBuffer::xsgetn(char* out, std::streamsize count)
{
    std::streamsize done = 0;
    while (done < count) {
        if (gptr() == egptr() && count - done >= std::streamsize(m_buffer.size())) {
            // A read as large as the buffer goes straight to the caller's memory.
            const int64_t at = position();
            const int64_t got = readAt(m_file->get(), at, out + done, count - done);
            standAt(at + got);
            return done + got;
        }
        if (gptr() == egptr() && traits_type::eq_int_type(underflow(), traits_type::eof()))
            break;
        const std::streamsize n = std::min<std::streamsize>(count - done, egptr() - gptr());
        std::memcpy(out + done, gptr(), size_t(n));
        gbump(int(n));
        done += n;
    }
    return done;
}

DescriptorStreamBuffer::pos_type DescriptorStreamBuffer::seekoff(off_type offset, std::ios_base::seekdir from,
                                                                 std::ios_base::openmode which)
{
    int64_t base = 0;
    if (from == std::ios_base::cur) {
        base = position();
    } else if (from == std::ios_base::end) {
        struct stat status = {};
        if (::fstat(m_file->get(), &status) != 0)
            return pos_type(off_type(-1));
        base = int64_t(status.st_size);
    }
    return seekpos(pos_type(off_type(base + offset)), which);
}

DescriptorStreamBuffer::pos_type DescriptorStreamBuffer::seekpos(pos_type target, std::ios_base::openmode)
{
    const int64_t at = off_type(target);
    if (at < 0)
        return pos_type(off_type(-1));
    if (at >= m_start && at <= m_start + (egptr() - eback()))
        setg(eback(), eback() + (at - m_start), egptr());
    else
        standAt(at);
    return target;
}

} // namespace qel
