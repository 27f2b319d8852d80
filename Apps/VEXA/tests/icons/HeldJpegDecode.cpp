// Preloaded into the built program by a test (LD_PRELOAD): libjpeg's
// jpeg_start_decompress, which Qt's JPEG decoder calls to decode a
// picture's scans, holds every thread that calls it for good, after saying
// so once on standard error. The program's own code is as it ships: the
// decode it started simply never ends, so the test can show what the
// program's end does with a decode still running.

#include <atomic>

#include <unistd.h>

extern "C" __attribute__((visibility("default"))) int jpeg_start_decompress(void*)
{
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
        static const char kHeld[] = "[test] a JPEG decode is held\n";
        [[maybe_unused]] const ssize_t written = ::write(2, kHeld, sizeof kHeld - 1);
    }
    for (;;)
        ::pause();
}
