// Preloaded into the built program by a test (LD_PRELOAD): on the thread
// whose name begins with VARNEL_TEST_HELD_THREAD (the thread that copies a
// song's media), every read of a regular file after the first waits until a
// file named VARNEL_TEST_HELD_GATE exists, and the first wait says so once
// on standard error. A copy that has begun is thus held for as long as the
// test looks (a copy of gigabytes, on a slow disk), however fast the
// machine. The program's own code is as it ships. A program built with a
// sanitizer intercepts read itself, ahead of any preloaded library: there
// nothing is held.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <dlfcn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

namespace {

using Read = ssize_t (*)(int, void*, size_t);

/// Whether this thread's name begins with the one the test gave.
bool onHeldThread()
{
    const char* named = std::getenv("VARNEL_TEST_HELD_THREAD");
    char name[17] = {};
    return named && *named && ::prctl(PR_GET_NAME, name, 0, 0, 0) == 0 &&
           std::strncmp(name, named, std::strlen(named)) == 0;
}

void holdRead(int fd)
{
    static thread_local const bool held = onHeldThread();
    static thread_local bool first = true;
    struct stat status = {};
    if (!held || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || std::exchange(first, false))
        return;
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
        static const char kHeld[] = "[test] a read of the copy is held\n";
        [[maybe_unused]] const ssize_t written = ::write(2, kHeld, sizeof kHeld - 1);
    }
    const char* gate = std::getenv("VARNEL_TEST_HELD_GATE");
    struct stat opened = {};
    while (gate && ::stat(gate, &opened) != 0) {
        struct timespec moment = {0, 20 * 1000 * 1000};
        ::nanosleep(&moment, nullptr);
    }
}

} // namespace

extern "C" __attribute__((visibility("default"))) ssize_t read(int fd, void* buffer, size_t count)
{
    static const Read real = reinterpret_cast<Read>(::dlsym(RTLD_NEXT, "read"));
    holdRead(fd);
    return real(fd, buffer, count);
}
