#include "controller/Tactilink/BoundedFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace qel::Tactilink {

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

} // namespace

Descriptor::~Descriptor()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString largerThan(qint64 limit)
{
    return QStringLiteral("it is larger than %1 bytes").arg(limit);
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

} // namespace qel::Tactilink
