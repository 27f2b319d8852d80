#include "qelBase/BoundedFile.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qel {

namespace {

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
    if (!path || !*path) {
        if (error)
            *error = errorText(ENOENT);
        return -1;
    }
    // O_NONBLOCK: a FIFO's open returns at once instead of waiting for a
    // writer (a read-only open of one always succeeds); O_NOCTTY: a
    // terminal named here never becomes the program's.
    int fd;
    do
        fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int failure = errno;
        if (!error)
            return -1;
        // A socket does not open at all (ENXIO): its status says what it is.
        struct stat named = {};
        if (failure == ELOOP && (flags & O_NOFOLLOW))
            *error = QStringLiteral("it is a link");
        else if (::stat(path, &named) == 0 && !S_ISREG(named.st_mode))
            *error = whatItIs(named.st_mode);
        else
            *error = errorText(failure);
        return -1;
    }
    Descriptor file(fd);
    struct stat opened = {};
    if (::fstat(fd, &opened) != 0) {
        if (error)
            *error = errorText(errno);
        return -1;
    }
    if (!S_ISREG(opened.st_mode)) {
        if (error)
            *error = whatItIs(opened.st_mode);
        return -1;
    }
    // A regular file reads the same either way; whoever it is handed on to
    // (a stdio stream, a QFile) expects a descriptor that blocks.
    const int status = ::fcntl(fd, F_GETFL);
    if (status >= 0)
        ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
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

std::string descriptorPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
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
    *bytes = file.read(limit);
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

} // namespace qel
