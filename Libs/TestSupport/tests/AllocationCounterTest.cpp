// The allocation counter sees every kind of allocation, Qt's containers
// included, and only on the thread that counts.
#include "TestSupport/AllocationCounter.h"
#include "TestSupport/WorkerFailures.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QByteArray>
#include <QVector>

#include <atomic>
#include <memory>
#include <new>
#include <thread>

using varnel::test::CountAllocations;

namespace {

// An allocation the compiler may not drop although nothing reads it.
std::unique_ptr<int> made(int value)
{
    auto p = std::make_unique<int>(value);
    asm volatile("" : : "r"(p.get()) : "memory");
    return p;
}

} // namespace

TEST(AllocationCounter, SeesEveryKindOfAllocation)
{
    EXPECT_EQ(varnel::test::uncountedAllocationKinds(), "")
        << "counted by " << varnel::test::allocationCounterMethod();
}

TEST(AllocationCounter, SeesQtContainersGrow)
{
    QByteArray bytes;
    QVector<double> values;
    long counted = 0;
    {
        CountAllocations scope;
        for (int i = 0; i < 1000; ++i) {
            bytes.append('x');
            values.append(double(i));
        }
        counted = scope.count();
    }
    EXPECT_GE(counted, 2);
    EXPECT_EQ(bytes.size(), 1000);
}

TEST(AllocationCounter, CountsOnlyTheThreadThatAsksAndNests)
{
    // A second thread allocates in a loop while this one counts nothing of
    // its own; then this one allocates inside two nested scopes.
    std::atomic<bool> stop{false};
    std::atomic<long> othersMade{0};
    std::thread other([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            made(1);
            othersMade.fetch_add(1, std::memory_order_relaxed);
        }
    });
    long quiet = -1;
    {
        CountAllocations scope;
        while (othersMade.load(std::memory_order_relaxed) < 1000)
            std::this_thread::yield();
        quiet = scope.count();
    }
    stop = true;
    other.join();
    EXPECT_EQ(quiet, 0) << "another thread's allocations were counted";

    long inner = -1;
    long total = -1;
    {
        CountAllocations outer;
        auto first = made(1);
        {
            CountAllocations scope;
            auto second = made(2);
            auto third = made(3);
            inner = scope.count();
        }
        total = outer.count();
    }
    EXPECT_EQ(inner, 2);
    EXPECT_EQ(total, 3);
}

TEST(AllocationCounter, CountsFreesApart)
{
    auto kept = made(1);
    long allocations = -1;
    long frees = -1;
    {
        CountAllocations scope;
        kept.reset();
        std::free(nullptr); // frees nothing
        frees = scope.frees();
        allocations = scope.count();
    }
    EXPECT_EQ(frees, 1);
    EXPECT_EQ(allocations, 0);
}

TEST(WorkerFailures, ReportsWhatFailedOnAnotherThreadOnTheTestThread)
{
    varnel::test::WorkerFailures failures;
    std::thread worker([&] {
        for (int i = 0; i < 20; ++i)
            VARNEL_WORKER_CHECK(failures, i < 2);
        VARNEL_WORKER_CHECK(failures, true);
    });
    worker.join();
    EXPECT_EQ(failures.count(), 18);
    // The report itself is 17 failures of the test (16 kept, one summary).
    testing::TestPartResultArray results;
    {
        testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        EXPECT_FALSE(failures.report());
    }
    ASSERT_EQ(results.size(), varnel::test::WorkerFailures::Kept + 1);
    EXPECT_NE(std::string(results.GetTestPartResult(0).message()).find("i < 2"), std::string::npos);
    EXPECT_STREQ(results.GetTestPartResult(0).file_name(), __FILE__);
}

TEST(AllocationCounter, CountsTheBytesAskedForAndACeilingRefusesWhatWouldPassIt)
{
    // 1 MiB in all: two blocks of 400 kB fit, a third does not and is
    // refused as memory that ran out; freeing does not give the bytes back.
    constexpr unsigned long kCeiling = 1 << 20;
    unsigned long bytes = 0;
    long refused = 0;
    bool thrown = false;
    {
        CountAllocations scope(kCeiling);
        const auto block = [] {
            auto p = std::make_unique<char[]>(400000);
            asm volatile("" : : "r"(p.get()) : "memory");
            return p;
        };
        const auto first = block();
        block();
        try {
            block();
        } catch (const std::bad_alloc&) {
            thrown = true;
        }
        bytes = scope.bytes();
        refused = scope.refused();
    }
    EXPECT_GE(bytes, 800000u);
    if (!CountAllocations::ceilingRefuses())
        GTEST_SKIP() << "only counted under " << varnel::test::allocationCounterMethod();
    EXPECT_LT(bytes, kCeiling);
    EXPECT_TRUE(thrown);
    EXPECT_EQ(refused, 1);
    // The ceiling ends with its scope.
    EXPECT_NO_THROW(made(1));
    std::unique_ptr<char[]> large;
    EXPECT_NO_THROW(large = std::make_unique<char[]>(2 * kCeiling));
}
