// The double buffer's protocol step by step in both carry modes, and a
// reader that checks every list it takes while a writer replaces the list.
#include "dsp/DoubleBuffer.h"

#include "TestSupport/WorkerFailures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace doublebuffertest {

using Ints = std::vector<int>;

void append(DoubleBuffer<int>& buffer, std::initializer_list<int> values)
{
    DoubleBuffer<int>::WriteGuard write(buffer);
    write.half().insert(write.half().end(), values);
}

TEST(DoubleBuffer, WritersContinueTheListTheReaderSees)
{
    DoubleBuffer<int> buffer(DoubleBufferCarry::ReaderList);
    EXPECT_EQ(buffer.takeForReading(), Ints{});
    append(buffer, {1, 2});
    const Ints& first = buffer.takeForReading();
    EXPECT_EQ(first, (Ints{1, 2}));

    append(buffer, {3});
    EXPECT_EQ(first, (Ints{1, 2})) << "the reader's list does not change under it";
    append(buffer, {4}); // the reader has not taken 3: the same half grows
    EXPECT_EQ(buffer.takeForReading(), (Ints{1, 2, 3, 4})) << "both writes, on top of the reader's list";

    std::vector<int>& open = buffer.beginWrite();
    open.assign({9});
    EXPECT_EQ(buffer.takeForReading(), (Ints{1, 2, 3, 4})) << "an open write is not published";
    buffer.endWrite();
    EXPECT_EQ(buffer.takeForReading(), Ints{9}) << "a writer may replace the whole list";
    EXPECT_EQ(buffer.takeForReading(), Ints{9}) << "without a new write the reader keeps its list";
}

TEST(DoubleBuffer, AConsumingReaderGetsOnlyWhatWasWrittenSinceItsLastTake)
{
    DoubleBuffer<int> buffer(DoubleBufferCarry::Nothing);
    append(buffer, {1, 2});
    std::vector<int>& taken = buffer.takeForConsuming();
    EXPECT_EQ(taken, (Ints{1, 2}));

    append(buffer, {3}); // while the reader still holds 1, 2
    append(buffer, {4});
    taken.clear(); // the reader consumes its half after the writes
    EXPECT_EQ(buffer.takeForConsuming(), (Ints{3, 4}));
    buffer.takeForConsuming().clear();
    EXPECT_EQ(buffer.takeForConsuming(), Ints{}) << "nothing new";
    append(buffer, {5});
    EXPECT_EQ(buffer.takeForConsuming(), Ints{5}) << "1 and 2 never come back";
}

// The writer replaces the list by k copies of k; every list the reader takes
// must be whole (all entries equal, as many as their value says) and no
// older than the one before.
TEST(DoubleBuffer, AReaderNeverSeesAListBeingWritten)
{
#if defined(__SANITIZE_THREAD__)
    constexpr int kWrites = 5000;
#else
    constexpr int kWrites = 50000;
#endif
    DoubleBuffer<int> buffer(DoubleBufferCarry::ReaderList);
    std::atomic<bool> done{false};
    varnel::test::WorkerFailures failures;
    std::thread reader([&] {
        int last = 0;
        while (!done.load(std::memory_order_acquire)) {
            const Ints& list = buffer.takeForReading();
            if (list.empty())
                continue;
            const int k = list.front();
            bool whole = list.size() == size_t(k % 7 + 1);
            for (int v : list)
                whole = whole && v == k;
            VARNEL_WORKER_CHECK(failures, whole);
            VARNEL_WORKER_CHECK(failures, k >= last);
            last = k;
        }
    });
    for (int k = 1; k <= kWrites; ++k) {
        DoubleBuffer<int>::WriteGuard write(buffer);
        write.half().assign(size_t(k % 7 + 1), k);
    }
    done.store(true, std::memory_order_release);
    reader.join();
    failures.report();
    EXPECT_EQ(buffer.takeForReading().front(), kWrites);
}

} // namespace doublebuffertest
