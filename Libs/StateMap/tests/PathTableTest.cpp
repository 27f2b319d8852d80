/*
 * Checks PathTable, a hash table keyed by path strings, by running it beside a std::map that holds
 * the right answer and by tracing single operations. Inserted keys are borrowed bytes that the
 * test must keep alive, until adopt gives a slot its own copy or rekey points it at other bytes.
 * The same checks run with a policy type that marks some keys as probed, which must not change an
 * answer. The random runs use fixed seeds, so a failure repeats with the same sequence of actions.
 */
#include "PathTable.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>

namespace {

// The table beside an ordered map that says what it must hold, through a long
// run of adds, removals and filtered walks (many runs wrap around the end
// of the array, and removals shift runs back).
TEST(PathTable, HoldsWhatAMapHoldsThroughAddsRemovalsAndFilteredWalks)
{
    std::mt19937 random(7);
    // The table borrows the key bytes, so each string has its own allocation: when the vector
    // grows, the pointers move and the strings stay where they are.
    std::vector<std::unique_ptr<std::string>> keys;
    for (int i = 0; i < 3000; ++i)
        keys.push_back(std::make_unique<std::string>("/Session/Arranger/Clips/{" + std::to_string(i % 97) + "}/" +
                                                     std::to_string(i)));
    PathTable<int> table;
    std::map<std::string, int> expected;
    // Five of the ten actions add, four remove and one walks, but a walk runs only when the round
    // is a multiple of 500. That leaves 80 candidate rounds and so about eight walks.
    for (int round = 0; round < 40000; ++round) {
        const std::string& key = *keys[random() % keys.size()];
        const int action = int(random() % 10);
        if (action < 5) {
            // Only absent keys are inserted, so the run never asks what a second insert of the
            // same key does.
            if (!expected.count(key)) {
                table.insert(key, round);
                expected[key] = round;
            }
        } else if (action < 9) {
            EXPECT_EQ(table.erase(key), expected.erase(key) == 1) << key;
        } else if (round % 500 == 0) {
            std::map<std::string, int> visited;
            // Returning true from the callback removes the entry. The key is copied into a string
            // because the set of visited keys is compared after the walk has ended.
            table.visitAndEraseIf([&](std::string_view k, int value) {
                // emplace reports false for a key already seen, which would happen if a removal
                // moved an entry to a place the walk had yet to reach.
                EXPECT_TRUE(visited.emplace(std::string(k), value).second) << "visited twice: " << k;
                return value % 3 == 0;
            });
            // The walk has to show the entries it removes as well, so this comparison comes before
            // the same entries are dropped from the map.
            EXPECT_EQ(visited, expected);
            for (auto it = expected.begin(); it != expected.end();)
                it = it->second % 3 == 0 ? expected.erase(it) : std::next(it);
        }
        // Stops at the first round where the two disagree, because later rounds would only repeat
        // the damage.
        ASSERT_EQ(table.size(), expected.size());
    }
    for (const auto& key : keys) {
        const int* value = table.find(*key);
        const auto it = expected.find(*key);
        ASSERT_EQ(value != nullptr, it != expected.end()) << *key;
        if (value) {
            EXPECT_EQ(*value, it->second);
        }
    }
}

TEST(PathTable, FindsByTheKeysBytesNotTheirAddress)
{
    // The two strings are separate objects with equal bytes, so a comparison of addresses would
    // miss. The longer "/A/B/" and the empty key check that length counts too.
    PathTable<int> table;
    const std::string stored = "/A/B";
    table.insert(stored, 1);
    const std::string asked = "/A/B";
    ASSERT_NE(table.find(asked), nullptr);
    EXPECT_EQ(*table.find(asked), 1);
    EXPECT_EQ(table.find("/A/B/"), nullptr);
    EXPECT_EQ(table.find(""), nullptr);
    EXPECT_FALSE(PathTable<int>().contains("/A/B"));
}


TEST(PathTable, OneSearchFindsOrPlacesAndAdoptedKeysOutliveTheirBytes)
{
    // Declared before the table and therefore destroyed after it, so the borrowed bytes outlast
    // the slots that point at them.
    std::vector<std::unique_ptr<std::string>> keys;
    PathTable<int> table;
    auto borrowed = std::make_unique<std::string>("/Session/Arranger/Clips/{1}/Name");
    // The hash is computed once and passed to both locate and emplaceAt. The later search for a
    // literal reuses it, since equal bytes at another address have the same hash.
    const uint32_t hash = PathTable<int>::hashOf(*borrowed);
    auto place = table.locate(*borrowed, hash);
    ASSERT_FALSE(place.found);
    table.emplaceAt(place, *borrowed, hash, 7);
    place = table.locate("/Session/Arranger/Clips/{1}/Name", hash);
    ASSERT_TRUE(place.found);
    EXPECT_EQ(place.slot->value, 7);

    // The borrowed bytes go; the adopted copy keeps answering, through growth.
    table.adopt(*place.slot);
    // Overwriting before freeing makes a slot that still pointed here compare against '#' bytes,
    // so the miss shows even if the freed memory would have kept its contents.
    borrowed->assign(borrowed->size(), '#');
    borrowed.reset();
    for (int i = 0; i < 100; ++i) {
        keys.push_back(std::make_unique<std::string>("/K/" + std::to_string(i)));
        table.insert(*keys.back(), i);
    }
    ASSERT_NE(table.find("/Session/Arranger/Clips/{1}/Name"), nullptr);
    EXPECT_EQ(*table.find("/Session/Arranger/Clips/{1}/Name"), 7);

    // Borrowing again frees the copy; so does erasing an adopted key.
    const std::string again = "/Session/Arranger/Clips/{1}/Name";
    table.rekey(*table.findSlot(again), again);
    // Equal data pointers prove that the slot refers to this string itself and not to a copy of
    // it.
    EXPECT_EQ(table.findSlot(again)->key().data(), again.data());
    table.adopt(*table.findSlot(again));
    EXPECT_TRUE(table.erase(again));
    EXPECT_FALSE(table.contains(again));
}

/// Keys ending in "P" are probed.
struct EndingInP
{
    static constexpr bool any = true;
    // The test for an empty key must come first, because back() on an empty view is undefined.
    static bool isProbed(std::string_view key) { return !key.empty() && key.back() == 'P'; }
};

// Probed keys are answered from a set of hashes beside the array: through
// adds, adoptions, re-keying, removals and filtered walks, every key is found
// exactly when the table holds it.
TEST(PathTable, ProbedKeysAreFoundExactlyWhenHeld)
{
    std::mt19937 random(11);
    std::vector<std::unique_ptr<std::string>> keys;
    // Odd numbers get the "P", so half of these keys are probed: 33 gives "/Session/Clips/{2}/33P"
    // and 34 gives "/Session/Clips/{3}/34".
    for (int i = 0; i < 600; ++i)
        keys.push_back(std::make_unique<std::string>("/Session/Clips/{" + std::to_string(i % 31) + "}/" +
                                                     std::to_string(i) + (i % 2 ? "P" : "")));
    keys.push_back(std::make_unique<std::string>("P"));
    // Holds the bytes that rekeyed slots borrow. Copies are only added, so a slot never loses its
    // key during the run.
    std::vector<std::unique_ptr<std::string>> copies;
    PathTable<int, EndingInP> table;
    std::map<std::string, int> expected;
    for (int round = 0; round < 20000; ++round) {
        const std::string& key = *keys[random() % keys.size()];
        const int action = int(random() % 12);
        if (action < 5) {
            if (!expected.count(key)) {
                table.insert(key, round);
                expected[key] = round;
            }
        } else if (action < 8) {
            EXPECT_EQ(table.erase(key), expected.erase(key) == 1) << key;
        } else if (action < 10) {
            if (auto* slot = table.findSlot(key)) {
                table.adopt(*slot);
                copies.push_back(std::make_unique<std::string>(key));
                // The slot is looked up again after adopt, then pointed at equal bytes at a new
                // address, so the key stays the same while its storage changes twice.
                table.rekey(*table.findSlot(key), *copies.back());
            }
        } else if (round % 200 == 0) {
            table.visitAndEraseIf([](std::string_view, int value) { return value % 4 == 0; });
            for (auto it = expected.begin(); it != expected.end();)
                it = it->second % 4 == 0 ? expected.erase(it) : std::next(it);
        }
        if (round % 100 == 0) {
            // Asks for absent keys as well as held ones, so both a wrong hit and a wrong miss in
            // the set of hashes would show.
            for (const auto& k : keys)
                ASSERT_EQ(table.contains(*k), expected.count(*k) == 1) << *k << " round " << round;
        }
    }
}

// An empty struct still has size one, so as an ordinary member it would need room of its own in
// the slot.
struct NoValue
{
};
static_assert(sizeof(PathTable<NoValue>::Slot) == 16, "an empty value takes no room in a slot");

// Room made ahead takes that many entries without the array moving, and
// making it (which moves every entry when the array grows) keeps every
// answer: borrowed and adopted keys, probed keys present and absent.
TEST(PathTable, ReservedRoomTakesItsEntriesWithoutMovingAndKeepsEveryAnswer)
{
    struct Case
    {
        // The reserved number is a total and not an addition to what is held: with 300 held and
        // 2000 reserved, 1700 more must fit.
        int heldBefore;
        int reserved;
        int addedAfter;
    };
    // The cases include reserving nothing, reserving less than is already held (10 held, 5
    // reserved) and reserving far more than is used.
    const Case cases[] = {
        {0, 0, 40}, {0, 1, 1}, {0, 1000, 1000}, {10, 10, 0}, {10, 5, 30}, {300, 2000, 1700}, {300, 70000, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("held " + std::to_string(c.heldBefore) + ", reserved " + std::to_string(c.reserved));
        std::vector<std::unique_ptr<std::string>> keys;
        // Appends to the list, so it must be called with 0, 1, 2 and so on for keys[i] to be key
        // number i. Both insert loops keep that order.
        auto key = [&keys](int i) -> const std::string& {
            keys.push_back(std::make_unique<std::string>("/Session/Clips/{" + std::to_string(i % 13) + "}/" +
                                                         std::to_string(i) + (i % 4 == 0 ? "P" : "")));
            return *keys.back();
        };
        PathTable<int, EndingInP> table;
        for (int i = 0; i < c.heldBefore; ++i)
            table.insert(key(i), i);
        // Every third key adopted, its borrowed bytes spoilt.
        for (int i = 0; i < c.heldBefore; i += 3) {
            table.adopt(*table.findSlot(*keys[size_t(i)]));
            keys[size_t(i)]->assign(keys[size_t(i)]->size(), '#');
        }
        const size_t before = table.capacity();
        table.reserve(size_t(c.reserved));
        EXPECT_GE(table.capacity(), before) << "never shrinks";
        const size_t reserved = table.capacity();
        for (int i = c.heldBefore; i < c.heldBefore + c.addedAfter; ++i) {
            table.insert(key(i), i);
            // Before this insert the table held i entries, so i + 1 must fit in the reserved
            // total.
            if (i < c.reserved) {
                ASSERT_EQ(table.capacity(), reserved) << "grew within the reserved room at " << i;
            }
        }
        ASSERT_EQ(table.size(), size_t(c.heldBefore + c.addedAfter));
        // The 20 extra numbers were never inserted. Five of them are multiples of four and end in
        // "P", so absent keys of both kinds are asked for.
        for (int i = 0; i < c.heldBefore + c.addedAfter + 20; ++i) {
            // The key is built afresh because every third string of the held ones was overwritten
            // above.
            const std::string asked =
                "/Session/Clips/{" + std::to_string(i % 13) + "}/" + std::to_string(i) + (i % 4 == 0 ? "P" : "");
            const int* value = table.find(asked);
            ASSERT_EQ(value != nullptr, i < c.heldBefore + c.addedAfter) << asked;
            if (value) {
                EXPECT_EQ(*value, i);
            }
        }
    }
}

} // namespace
