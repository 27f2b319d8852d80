#include "qelBase/SpinLock.h"

#include <chrono>
#include <thread>

namespace qel {

void SpinLock::backOff(int attempt)
{
    if (attempt < 4)
        return;
    if (attempt < 16) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        return;
    }
    if (attempt < 32) {
        std::this_thread::yield();
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

} // namespace qel
