// The release queue between the thread that re-binds and the thread that
// lets go: order, ownership of the references, and the two hand-overs held
// open at their pause points (a node linked but not published; a value taken
// while the producer frees what the consumer has passed). Run under the
// thread and address sanitizers.
#include "controller/Tactilink/ReleaseQueue.h"

#include "qelBase/Refcounted.h"

#include "TestSupport/Gate.h"
#include "TestSupport/JoinedThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace releasequeuetest {

using qel::Tactilink::ReleaseQueue;
using qel::Tactilink::ReleaseQueuePoint;

/// A counted object that knows its number and whether it still lives.
class Item : public qel::refcounted
{
public:
    Item(int number, std::atomic<int>& alive) : number(number), m_alive(alive) { m_alive.fetch_add(1); }
    ~Item() override { m_alive.fetch_sub(1); }
    const int number;

private:
    std::atomic<int>& m_alive;
};
using ItemRef = qel::refptr<Item>;

TEST(ReleaseQueue, GivesBackInOrderAndLetsGoOfEverything)
{
    std::atomic<int> alive{0};
    {
        ReleaseQueue<ItemRef> queue;
        ItemRef out;
        EXPECT_FALSE(queue.pop(out));
        EXPECT_TRUE(queue.isEmpty());
        for (int i = 0; i < 3; ++i)
            queue.push(ItemRef(new Item(i, alive)));
        EXPECT_EQ(alive.load(), 3);
        ASSERT_TRUE(queue.pop(out));
        EXPECT_EQ(out->number, 0);
        out = nullptr;
        EXPECT_EQ(alive.load(), 2) << "a popped reference is the consumer's alone";
        queue.push(ItemRef()); // an empty reference travels too
        ASSERT_TRUE(queue.pop(out));
        EXPECT_EQ(out->number, 1);
        out = nullptr;
        // Two left (2 and the empty one): the destructor releases them.
    }
    EXPECT_EQ(alive.load(), 0);
}

// The producer held after linking, before publishing: the consumer sees
// nothing of the new node until tail moves.
TEST(ReleaseQueue, ANodeLinkedButNotPublishedIsNotSeen)
{
    std::atomic<int> alive{0};
    ReleaseQueue<ItemRef> queue;
    queue.push(ItemRef(new Item(0, alive)));
    varnel::test::Gate held, go;
    queue.pause.set([&](ReleaseQueuePoint point) {
        if (point == ReleaseQueuePoint::Linked) {
            held.open();
            EXPECT_TRUE(go.wait()) << "a thread held in the queue was never let go";
        }
    });
    varnel::test::JoinedThread producer([&] { go.open(); }, [&] { queue.push(ItemRef(new Item(1, alive))); });
    ASSERT_TRUE(held.wait());
    ItemRef out;
    ASSERT_TRUE(queue.pop(out));
    EXPECT_EQ(out->number, 0);
    EXPECT_FALSE(queue.pop(out)) << "linked, not yet published";
    go.open();
    producer.join();
    queue.pause.set(nullptr);
    ASSERT_TRUE(queue.pop(out));
    EXPECT_EQ(out->number, 1);
}

// The consumer held with a value taken and head not advanced: the producer
// pushes and frees meanwhile, and must leave head's successor alone (under
// the address sanitizer a freed node read here is reported).
TEST(ReleaseQueue, TheProducerFreesOnlyWhatTheConsumerHasPassed)
{
    std::atomic<int> alive{0};
    ReleaseQueue<ItemRef> queue;
    for (int i = 0; i < 4; ++i)
        queue.push(ItemRef(new Item(i, alive)));
    ItemRef out;
    ASSERT_TRUE(queue.pop(out));
    ASSERT_TRUE(queue.pop(out));
    varnel::test::Gate held, go;
    queue.pause.set([&](ReleaseQueuePoint point) {
        if (point == ReleaseQueuePoint::Taken) {
            held.open();
            EXPECT_TRUE(go.wait()) << "a thread held in the queue was never let go";
        }
    });
    ItemRef taken;
    varnel::test::JoinedThread consumer([&] { go.open(); }, [&] { queue.pop(taken); });
    ASSERT_TRUE(held.wait());
    for (int i = 4; i < 20; ++i)
        queue.push(ItemRef(new Item(i, alive))); // each push frees the passed nodes
    go.open();
    consumer.join();
    queue.pause.set(nullptr);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->number, 2);
    for (int expected = 3; expected < 20; ++expected) {
        ASSERT_TRUE(queue.pop(out));
        EXPECT_EQ(out->number, expected);
    }
    EXPECT_FALSE(queue.pop(out));
}

// 100,000 references through two threads, both sides yielding at their
// points now and then so that the interleavings vary: every one arrives
// once, in order, and every one is let go.
TEST(ReleaseQueue, AHundredThousandReferencesThroughTwoThreads)
{
    constexpr int kCount = 100000;
    std::atomic<int> alive{0};
    std::atomic<int> passes{0};
    {
        ReleaseQueue<ItemRef> queue;
        queue.pause.set([&](ReleaseQueuePoint) {
            if (passes.fetch_add(1, std::memory_order_relaxed) % 61 == 0)
                std::this_thread::yield();
        });
        std::thread producer([&] {
            for (int i = 0; i < kCount; ++i)
                queue.push(ItemRef(new Item(i, alive)));
        });
        int next = 0;
        bool ordered = true;
        ItemRef out;
        while (next < kCount) {
            if (!queue.pop(out)) {
                std::this_thread::yield();
                continue;
            }
            ordered = ordered && out && out->number == next;
            out = nullptr;
            ++next;
        }
        producer.join();
        queue.pause.set(nullptr);
        EXPECT_TRUE(ordered);
        EXPECT_FALSE(queue.pop(out));
    }
    EXPECT_EQ(alive.load(), 0);
}

} // namespace releasequeuetest
