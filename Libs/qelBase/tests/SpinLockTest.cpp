#include "qelBase/SpinLock.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// The rule of SpinLock.h is enforced by counting: an entry counts only on a
// thread marked real-time, for as long as it is marked.
TEST(SpinLockTest, EntriesCountOnlyOnRealTimeThreads)
{
    qel::SpinLock lock;
    const uint64_t before = qel::blockingCallsOnRealTimeThreads();
    {
        qel::SpinLockGuard guard(lock);
    }
    lock.waitUntilFree();
    EXPECT_FALSE(qel::isRealTimeThread());
    EXPECT_EQ(qel::blockingCallsOnRealTimeThreads(), before) << "an ordinary thread may take it";

    std::thread audio([&] {
        qel::RealTimeScope outer;
        {
            qel::RealTimeScope nested;
        }
        EXPECT_TRUE(qel::isRealTimeThread()) << "scopes nest";
        qel::SpinLockGuard guard(lock);
    });
    audio.join();
    EXPECT_EQ(qel::blockingCallsOnRealTimeThreads(), before + 1);
    EXPECT_STREQ(qel::lastBlockingCallOnRealTimeThread(), "SpinLock");

    std::thread unmarked([&] { lock.waitUntilFree(); });
    unmarked.join();
    EXPECT_EQ(qel::blockingCallsOnRealTimeThreads(), before + 1) << "the mark is per thread";
}

} // namespace
