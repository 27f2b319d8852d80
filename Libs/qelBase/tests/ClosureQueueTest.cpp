#include "qelBase/ClosureQueue.h"
#include "qelBase/Refcounted.h"

#include "TestSupport/AllocationCounter.h"

#include <gtest/gtest.h>

#include <boost/bind/bind.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

/// Counts how often a closure holding it ran and how many copies are left.
struct ClosureProbe
{
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    int ran = 0;
    ClosureQueue::Closure closure()
    {
        std::shared_ptr<int> hold = alive;
        return [this, hold] { ++ran; };
    }
    /// Copies of the closure still held somewhere (queue nodes).
    long held() const { return alive.use_count() - 1; }
};

TEST(ClosureQueueTest, RunsInPushOrder)
{
    ClosureQueue queue;
    std::vector<int> order;
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(queue.post([&order, i] { order.push_back(i); }));
    EXPECT_FALSE(queue.isEmpty());
    queue.runAll();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(queue.isEmpty());
    queue.runAll();
    EXPECT_EQ(order.size(), 5u) << "a closure runs once";
}

TEST(ClosureQueueTest, ClosurePushedWhileRunningRunsInTheSameCall)
{
    ClosureQueue queue;
    std::vector<std::string> log;
    queue.post([&] {
        log.push_back("a");
        queue.post([&] { log.push_back("c"); });
    });
    queue.post([&] { log.push_back("b"); });
    queue.runAll();
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ClosureQueueTest, NestedRunAllDoesNotRunAnythingTwice)
{
    ClosureQueue queue;
    std::vector<int> order;
    queue.post([&] {
        order.push_back(0);
        queue.runAll();
    });
    queue.post([&] { order.push_back(1); });
    queue.post([&] { order.push_back(2); });
    queue.runAll();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(ClosureQueueTest, ConsumedClosureIsFreedByAProducer)
{
    ClosureQueue queue;
    ClosureProbe probe;
    queue.post(probe.closure());
    queue.runAll();
    EXPECT_EQ(probe.ran, 1);
    EXPECT_EQ(probe.held(), 1) << "the consumer frees nothing; the node keeps its closure";
    // The node consumed last is the queue's head until the consumer moves on;
    // the first push after that frees it.
    queue.post([] {});
    EXPECT_EQ(probe.held(), 1);
    queue.runAll();
    queue.post([] {});
    EXPECT_EQ(probe.held(), 0);
}

TEST(ClosureQueueTest, DestructorDestroysQueuedClosuresWithoutRunningThem)
{
    ClosureProbe probe;
    {
        ClosureQueue queue;
        queue.post(probe.closure());
        queue.post(probe.closure());
        EXPECT_EQ(probe.held(), 2);
    }
    EXPECT_EQ(probe.ran, 0);
    EXPECT_EQ(probe.held(), 0);
}

TEST(ClosureQueueTest, ClearDropsEverythingAndLeavesTheQueueUsable)
{
    ClosureQueue queue;
    ClosureProbe probe;
    queue.post(probe.closure());
    queue.runAll();
    queue.post(probe.closure());
    queue.post(probe.closure());
    queue.clear();
    EXPECT_EQ(probe.held(), 0) << "consumed and pending nodes are freed";
    EXPECT_TRUE(queue.isEmpty());
    queue.runAll();
    EXPECT_EQ(probe.ran, 1);

    queue.post(probe.closure());
    queue.runAll();
    EXPECT_EQ(probe.ran, 2);
}

TEST(ClosureQueueTest, EmptyClosureIsRefused)
{
    ClosureQueue queue;
    int ran = 0;
    queue.post([&] { ++ran; });
    EXPECT_FALSE(queue.post(ClosureQueue::Closure()));
    queue.post([&] { ++ran; });
    EXPECT_NO_THROW(queue.runAll());
    EXPECT_EQ(ran, 2);
}

TEST(ClosureQueueTest, BoundMemberCallsRun)
{
    struct Target
    {
        std::string got;
        void take(const std::string& s) { got = s; }
    } target;
    ClosureQueue queue;
    queue.post(boost::bind(&Target::take, &target, std::string("/Client/Gain")));
    queue.runAll();
    EXPECT_EQ(target.got, "/Client/Gain");
}

/// A counted object that notes the thread on which its last reference went.
class Held : public qel::refcounted
{
public:
    explicit Held(std::thread::id* diedOn) : m_diedOn(diedOn) {}
    ~Held() override { *m_diedOn = std::this_thread::get_id(); }

private:
    std::thread::id* m_diedOn;
};

// What crosses to the audio thread: closures holding counted references.
// The consumer runs them where they are stored, so neither the run nor the
// captures allocate or free on its thread; the captures die on the thread
// of a later post, which frees the nodes.
TEST(ClosureQueueTest, TheConsumerNeitherAllocatesNorFreesAndCapturesDieWithTheProducer)
{
    ASSERT_EQ(varnel::test::uncountedAllocationKinds(), "");
    ClosureQueue queue;
    std::thread::id diedOn;
    int ran = 0;
    {
        qel::refptr<Held> held(new Held(&diedOn));
        for (int i = 0; i < 8; ++i)
            queue.post([held, &ran] { ran += held ? 1 : 0; });
    }
    long allocations = -1;
    long frees = -1;
    std::thread consumer([&] {
        varnel::test::CountAllocations counted;
        queue.runAll();
        allocations = counted.count();
        frees = counted.frees();
    });
    consumer.join();
    EXPECT_EQ(ran, 8);
    EXPECT_EQ(allocations, 0) << "the consumer allocated";
    EXPECT_EQ(frees, 0) << "the consumer freed";

    // The node run last is the queue's head until the next run; the post
    // after that frees it, and the last reference with it.
    queue.post([] {});
    EXPECT_EQ(diedOn, std::thread::id()) << "freed while it still was the head";
    std::thread([&] { queue.runAll(); }).join();
    queue.post([] {});
    EXPECT_EQ(diedOn, std::this_thread::get_id());
}

// A closure that runs the queue itself moves the divider past its own node;
// a post from another thread meanwhile frees what it may, and must leave the
// node the closure still runs in.
TEST(ClosureQueueTest, APostDuringANestedRunLeavesTheRunningClosureAlone)
{
    ClosureQueue queue;
    std::thread::id diedOn;
    bool aliveAfterThePost = false;
    int nestedRan = 0;
    {
        qel::refptr<Held> held(new Held(&diedOn));
        queue.post([&queue, held, &diedOn, &aliveAfterThePost] {
            queue.runAll();
            std::thread([&queue] { queue.post([] {}); }).join();
            aliveAfterThePost = held && diedOn == std::thread::id();
        });
        queue.post([&nestedRan] { ++nestedRan; });
    }
    queue.runAll();
    EXPECT_EQ(nestedRan, 1);
    EXPECT_TRUE(aliveAfterThePost) << "the closure's captures went while it ran";
    queue.runAll();
    queue.post([] {});
    EXPECT_NE(diedOn, std::thread::id()) << "and go once it has run";
}

// Many producers through post() and one consumer draining concurrently:
// every closure runs exactly once and each producer's closures in its order.
TEST(ClosureQueueTest, ManyProducersOneConsumer)
{
    constexpr int producers = 4;
    constexpr int perProducer = 10000;
    ClosureQueue queue;
    std::vector<std::vector<int>> seen(producers);
    std::atomic<int> done{0};

    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < perProducer; ++i)
                queue.post([&seen, p, i] { seen[p].push_back(i); });
            done.fetch_add(1);
        });
    }
    while (done.load() < producers)
        queue.runAll();
    for (auto& t : threads)
        t.join();
    queue.runAll();

    for (int p = 0; p < producers; ++p) {
        ASSERT_EQ(seen[p].size(), size_t(perProducer)) << "producer " << p;
        for (int i = 0; i < perProducer; ++i)
            ASSERT_EQ(seen[p][i], i) << "producer " << p;
    }
}

} // namespace
