/*
 * Checks a hand-off list that links the pushed objects through their own member, first on one
 * thread, then with four producers against one consumer. Objects are filled in, pushed by address,
 * taken as one chain and walked until null. The test owns them throughout.
 */
#include "qelBase/IntrusiveHandoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

struct HandoffItem
{
    int producer = 0;
    int sequence = 0;
    HandoffItem* next = nullptr;
};
using HandoffList = qel::IntrusiveHandoff<HandoffItem, &HandoffItem::next>;

std::vector<int> takeSequences(HandoffList& list)
{
    std::vector<int> out;
    // The walk reads the link after the take, so an object must not be pushed again before it is
    // passed.
    for (HandoffItem* item = list.takeAll(); item; item = item->next)
        out.push_back(item->sequence);
    return out;
}

TEST(IntrusiveHandoffTest, TakesEverythingPushedOldestFirst)
{
    HandoffList list;
    EXPECT_TRUE(list.isEmpty());
    EXPECT_EQ(list.takeAll(), nullptr);
    HandoffItem items[4];
    for (int i = 0; i < 4; ++i) {
        items[i].sequence = i;
        list.push(&items[i]);
    }
    EXPECT_FALSE(list.isEmpty());
    EXPECT_EQ(takeSequences(list), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_TRUE(list.isEmpty());

    // Taken objects may travel again.
    list.push(&items[2]);
    list.push(&items[0]);
    // Item 2 linked to item 3 in the first take; a stale link would bring 3 back here.
    EXPECT_EQ(takeSequences(list), (std::vector<int>{2, 0}));
}

// Producers push while the consumer takes: every object arrives exactly once
// and each producer's objects arrive in its order.
TEST(IntrusiveHandoffTest, ManyProducersWhileTheConsumerTakes)
{
    constexpr int producers = 4;
    constexpr int perProducer = 20000;
    // Sized before any thread starts, so the pushed addresses stay valid.
    std::vector<std::vector<HandoffItem>> items(producers, std::vector<HandoffItem>(perProducer));
    HandoffList list;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < perProducer; ++i) {
                items[p][i].producer = p;
                items[p][i].sequence = i;
                list.push(&items[p][i]);
            }
        });
    }
    std::vector<int> next(producers, 0);
    int received = 0, outOfOrder = 0;
    while (received < producers * perProducer) {
        for (HandoffItem* item = list.takeAll(); item; item = item->next) {
            // A gap counts once: expecting 5, a 7 adds one and 8 is expected next.
            outOfOrder += item->sequence != next[item->producer] ? 1 : 0;
            next[item->producer] = item->sequence + 1;
            ++received;
        }
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(outOfOrder, 0);
    // The last sequence is 19999, so each entry ends at 20000.
    EXPECT_EQ(next, std::vector<int>(producers, perProducer));
    EXPECT_TRUE(list.isEmpty());
}

} // namespace
