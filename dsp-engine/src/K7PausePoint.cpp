#include "K7Engine/K7PausePoint.h"

namespace k7detail {
std::atomic<K7PauseHook> pauseHook{nullptr};
}

void k7SetPauseHook(K7PauseHook hook)
{
    k7detail::pauseHook.store(hook, std::memory_order_relaxed);
}
