// A test that leaves early (as a failed ASSERT does) with its thread still
// held: the thread is let go and joined before the test's objects go, and
// the program goes on.
#include "TestSupport/JoinedThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(JoinedThread, LeavingEarlyLetsTheHeldThreadGoAndJoinsIt)
{
    std::atomic<bool> released{false};
    std::atomic<bool> held{false};
    std::atomic<bool> ended{false};
    const auto failingTest = [&] {
        varnel::test::JoinedThread thread([&] { released.store(true); },
                                          [&] {
                                              held.store(true);
                                              while (!released.load())
                                                  std::this_thread::yield();
                                              ended.store(true);
                                          });
        while (!held.load())
            std::this_thread::yield();
        // What a failed ASSERT does: return with the thread held.
    };
    failingTest();
    EXPECT_TRUE(ended.load()) << "joined before the test's scope ended";
}

TEST(JoinedThread, AThreadJoinedByTheTestIsNotReleasedAgain)
{
    int releases = 0;
    {
        varnel::test::JoinedThread thread([&] { ++releases; }, [] {});
        thread.join();
    }
    EXPECT_EQ(releases, 0);
}

} // namespace
