#include "qelBase/NewFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace qel {

namespace {

constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
/// Names tried beside the destination before giving up on a folder that
/// keeps answering "exists".
constexpr int kNameAttempts = 16;

std::string randomTag()
{
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> pick(0, int(sizeof(kLetters)) - 2);
    std::string tag;
    for (int i = 0; i < 8; ++i)
        tag += kLetters[pick(generator)];
    return tag;
}

} // namespace

bool nameTaken(const char* path)
{
    struct stat status;
    return path && ::lstat(path, &status) == 0;
}

bool nameTaken(const std::string& path)
{
    return nameTaken(path.c_str());
}

int createNewFile(const char* path)
{
    if (!path || !*path) {
        errno = ENOENT;
        return -1;
    }
    int fd;
    do
        fd = ::open(path, kCreateFlags, 0666);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int createReplacingFile(const char* path)
{
    if (!path || !*path) {
        errno = ENOENT;
        return -1;
    }
    // Only a file or a link is replaced: a folder stays, and a device or a
    // FIFO under the name is written as it is (never replaced, which would
    // take a system's device away), opened without following a link and
    // without waiting for a reader.
    struct stat named;
    if (::lstat(path, &named) == 0 && !S_ISREG(named.st_mode) && !S_ISLNK(named.st_mode)) {
        if (S_ISDIR(named.st_mode)) {
            errno = EISDIR;
            return -1;
        }
        const int fd = ::open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0)
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
    }
    const std::string destination(path);
    const size_t slash = destination.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : destination.substr(0, slash + 1);
    // A short name of its own: one beside a name at the file system's limit
    // still fits.
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string work = folder + ".new-" + randomTag();
        const int fd = createNewFile(work.c_str());
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return -1;
        }
        struct stat old;
        if (::lstat(path, &old) == 0 && S_ISREG(old.st_mode))
            ::fchmod(fd, old.st_mode & 07777);
        if (::rename(work.c_str(), path) != 0) {
            const int error = errno;
            ::unlink(work.c_str());
            ::close(fd);
            errno = error;
            return -1;
        }
        return fd;
    }
    errno = EEXIST;
    return -1;
}

} // namespace qel
