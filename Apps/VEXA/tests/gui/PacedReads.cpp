// Preloaded into the built program by a test (LD_PRELOAD): every large read
// (64 KiB or more, through pread) of the file VARNEL_TEST_PACED_FILE names
// takes half a second more, as from a slow disk, and the first says so once
// on standard error. With VARNEL_TEST_PACED_GATE set, every large read after
// the first also waits until a file of that name exists: the test makes it
// once it has acted, so that it acts while the copy is under way however
// fast the machine and however slow the test. The program's own code is as
// it ships: a copy of that file is simply slow. A program built with a sanitizer intercepts pread itself,
// ahead of any preloaded library: there nothing is paced.

#include <atomic>
#include <cstdlib>

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

namespace {

using Pread = ssize_t (*)(int, void*, size_t, off_t);

constexpr size_t kLargeRead = 64 * 1024;

struct PacedFile
{
    bool named = false;
    dev_t device = 0;
    ino_t inode = 0;
};

const PacedFile& pacedFile()
{
    static const PacedFile file = [] {
        PacedFile found;
        struct stat status = {};
        const char* path = std::getenv("VARNEL_TEST_PACED_FILE");
        if (path && ::stat(path, &status) == 0)
            found = {true, status.st_dev, status.st_ino};
        return found;
    }();
    return file;
}

void paceRead(int fd, size_t count)
{
    if (count < kLargeRead)
        return;
    const PacedFile& paced = pacedFile();
    struct stat status = {};
    if (!paced.named || ::fstat(fd, &status) != 0 || status.st_dev != paced.device || status.st_ino != paced.inode)
        return;
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
        static const char kPaced[] = "[test] a read of the paced file\n";
        [[maybe_unused]] const ssize_t written = ::write(2, kPaced, sizeof kPaced - 1);
    } else if (const char* gate = std::getenv("VARNEL_TEST_PACED_GATE")) {
        struct stat opened = {};
        while (::stat(gate, &opened) != 0) {
            struct timespec moment = {0, 20 * 1000 * 1000};
            ::nanosleep(&moment, nullptr);
        }
    }
    struct timespec half = {0, 500 * 1000 * 1000};
    while (::nanosleep(&half, &half) != 0) {
    }
}

Pread next(const char* name)
{
    return reinterpret_cast<Pread>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" __attribute__((visibility("default"))) ssize_t pread(int fd, void* buffer, size_t count, off_t offset)
{
    static const Pread real = next("pread");
    paceRead(fd, count);
    return real(fd, buffer, count, offset);
}

extern "C" __attribute__((visibility("default"))) ssize_t pread64(int fd, void* buffer, size_t count, off_t offset)
{
    static const Pread real = next("pread64");
    paceRead(fd, count);
    return real(fd, buffer, count, offset);
}
