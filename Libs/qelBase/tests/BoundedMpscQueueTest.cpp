/*
 * Checks the bounded queue first from one thread, for order, the full and empty results, capacity
 * and element lifetime, then with four producers against one consumer. Pushes and pops report
 * failure instead of blocking, so the threaded test retries and yields on both sides. The main
 * thread is the sole consumer there, which lets its counters stay plain ints.
 */
#include "qelBase/BoundedMpscQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

TEST(BoundedMpscQueueTest, FifoAndFullAtCapacity)
{
    qel::BoundedMpscQueue<int> queue(8);
    ASSERT_EQ(queue.capacity(), 8u);
    EXPECT_FALSE(queue.tryPop());
    for (int lap = 0; lap < 3; ++lap) { // slots are reused lap after lap
        // Values differ per lap (0..7, 10..17, 20..27), so an element left over from an earlier
        // lap would fail the comparison.
        for (int i = 0; i < 8; ++i)
            EXPECT_TRUE(queue.tryPush(lap * 10 + i));
        EXPECT_FALSE(queue.tryPush(99)) << "full";
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(queue.tryPop(), lap * 10 + i);
        EXPECT_FALSE(queue.tryPop());
    }
}

TEST(BoundedMpscQueueTest, CapacityRoundsUpToAPowerOfTwo)
{
    EXPECT_EQ(qel::BoundedMpscQueue<int>(1000).capacity(), 1024u);
    // An exact power of two must stay as it is, not double to 2048.
    EXPECT_EQ(qel::BoundedMpscQueue<int>(1024).capacity(), 1024u);
}

TEST(BoundedMpscQueueTest, PendingElementsAreDestroyedWithTheQueue)
{
    auto token = std::make_shared<int>(0);
    {
        qel::BoundedMpscQueue<std::shared_ptr<int>> queue(4);
        queue.tryPush(token);
        queue.tryPush(token);
        EXPECT_EQ(token.use_count(), 3);
        auto out = queue.tryPop();
        ASSERT_TRUE(out);
        // Token, one queued copy and out make 3; a reference left behind in the popped slot would
        // make it 4.
        EXPECT_EQ(token.use_count(), 3) << "the popped copy is the caller's";
    }
    EXPECT_EQ(token.use_count(), 1);
}

TEST(BoundedMpscQueueTest, ManyProducersKeepTheirOrder)
{
    constexpr int producers = 4;
    constexpr int perProducer = 20000;
    qel::BoundedMpscQueue<std::pair<int, int>> queue(64); // small: producers meet a full queue
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < perProducer; ++i)
                while (!queue.tryPush(std::make_pair(p, i)))
                    std::this_thread::yield();
            done.fetch_add(1);
        });
    }
    // Drains everything before judging: returning early would leave the
    // producers running and end the whole test program.
    std::vector<int> next(producers, 0);
    int received = 0, outOfOrder = 0;
    while (received < producers * perProducer) {
        if (auto item = queue.tryPop()) {
            // Resuming from the received number counts a gap once: if 6 is expected and 8 arrives,
            // 9 is expected next.
            if (item->second != next[item->first])
                ++outOfOrder;
            next[item->first] = item->second + 1;
            ++received;
        } else {
            std::this_thread::yield();
        }
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(outOfOrder, 0);
    EXPECT_EQ(next, std::vector<int>(producers, perProducer));
    EXPECT_FALSE(queue.tryPop());
}

} // namespace
