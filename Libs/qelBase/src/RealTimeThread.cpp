#include "qelBase/RealTimeThread.h"

#include <atomic>

namespace qel {

namespace {

thread_local int t_realTimeDepth = 0;
std::atomic<uint64_t> g_blockingCalls{0};
std::atomic<const char*> g_lastBlockingCall{nullptr};

} // namespace

RealTimeScope::RealTimeScope() noexcept
{
    ++t_realTimeDepth;
}

RealTimeScope::~RealTimeScope()
{
    --t_realTimeDepth;
}

bool isRealTimeThread() noexcept
{
    return t_realTimeDepth > 0;
}

void noteBlockingCall(const char* primitive) noexcept
{
    if (t_realTimeDepth == 0)
        return;
    // Relaxed: diagnostics only; nothing is handed over through them.
    g_lastBlockingCall.store(primitive, std::memory_order_relaxed);
    g_blockingCalls.fetch_add(1, std::memory_order_relaxed);
}

uint64_t blockingCallsOnRealTimeThreads() noexcept
{
    return g_blockingCalls.load(std::memory_order_relaxed);
}

const char* lastBlockingCallOnRealTimeThread() noexcept
{
    return g_lastBlockingCall.load(std::memory_order_relaxed);
}

} // namespace qel
