// The list that grows one element at a time: the audio thread held in the
// middle of a walk while the control thread appends past the run's end (a
// copy into a larger run), removes, and reclaims what the audio thread left;
// the audio thread's side allocating and freeing nothing; and n appends
// copying O(n) elements in all. The sanitizer builds run it for the races
// and the frees.

#include "handover/GrowingPublishedList.h"

#include "TestSupport/Gate.h"
#include "TestSupport/AllocationCounter.h"
#include "TestSupport/JoinedThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

/// An element that holds memory of its own, so that a read of a freed run
/// or a freed element shows.
using Element = std::shared_ptr<const std::string>;
using List = GrowingPublishedList<Element>;

Element element(int n)
{
    return std::make_shared<const std::string>("element " + std::to_string(n));
}

/// The audio thread's walk: the elements of the list it takes.
std::vector<std::string> walk(List& list)
{
    std::vector<std::string> seen;
    walkPublished(list.published(), [&](const Element& e) { seen.push_back(*e); });
    return seen;
}

std::vector<std::string> texts(const std::vector<Element>& elements)
{
    std::vector<std::string> out;
    for (const Element& e : elements)
        out.push_back(*e);
    return out;
}

TEST(GrowingPublishedList, AppendsAndRemovalsReachTheWalkInOrder)
{
    List list;
    EXPECT_TRUE(walk(list).empty());
    std::vector<Element> made;
    for (int n = 0; n < 40; ++n) {
        made.push_back(element(n));
        list.append(made.back());
        EXPECT_EQ(walk(list), texts(made)) << "after appending " << n;
    }
    // The first, the last, one in the middle.
    for (const Element& gone : {made.front(), made.back(), made[20]}) {
        EXPECT_TRUE(list.remove(gone));
        made.erase(std::find(made.begin(), made.end(), gone));
        EXPECT_EQ(walk(list), texts(made)) << "after removing " << *gone;
    }
    EXPECT_FALSE(list.remove(element(1))) << "an element not in the list";
    EXPECT_EQ(texts(list.elements()), texts(made));
}

// The audio thread is held inside its walk of a list of two, after its first
// element. The control thread appends until the run is copied into a larger
// one (more than once), removes the element the walk is about to read, and
// reclaims: the walk still reads its own two elements, whole; the next walk
// takes the newest list.
TEST(GrowingPublishedList, AWalkHeldInsideItsListReadsItWholeWhileTheListGrowsAndShrinks)
{
    List list;
    std::vector<Element> made{element(0), element(1)};
    list.append(made[0]);
    list.append(made[1]);

    std::atomic<bool> held{false};
    std::atomic<bool> resume{false};
    std::vector<std::string> seen;
    varnel::test::JoinedThread audio([&] { resume.store(true, std::memory_order_release); }, [&] {
        walkPublished(list.published(), [&](const Element& e) {
            seen.push_back(*e);
            if (seen.size() == 1) {
                held.store(true, std::memory_order_release);
                EXPECT_TRUE(varnel::test::spinUntil([&] { return resume.load(std::memory_order_acquire); }))
                    << "the walk was never let go";
            }
        });
    });
    ASSERT_TRUE(varnel::test::spinUntil([&] { return held.load(std::memory_order_acquire); }))
        << "the walk never came";

    for (int n = 2; n < int(4 * List::kFirstCapacity); ++n) {
        made.push_back(element(n));
        list.append(made.back());
    }
    ASSERT_TRUE(list.remove(made[1]));
    const Element second = made[1];
    made.erase(made.begin() + 1);
    // Nothing the held walk reads may go.
    list.published().reclaim();
    resume.store(true, std::memory_order_release);
    audio.join();
    EXPECT_EQ(seen, (std::vector<std::string>{"element 0", "element 1"}));
    EXPECT_EQ(second.use_count(), 2) << "the held walk's list still holds the removed element";

    EXPECT_EQ(walk(list), texts(made));
    list.published().reclaim();
    EXPECT_EQ(list.published().listsAlive(), 1);
    EXPECT_EQ(second.use_count(), 1) << "freed with the last list that held it, on this thread";
}

/// An element that counts every copy and move made of it.
struct CountedElement
{
    static long transfers;
    int value = 0;
    CountedElement() = default;
    explicit CountedElement(int v) : value(v) {}
    CountedElement(const CountedElement& other) : value(other.value) { ++transfers; }
    CountedElement(CountedElement&& other) noexcept : value(other.value) { ++transfers; }
    CountedElement& operator=(const CountedElement& other)
    {
        value = other.value;
        ++transfers;
        return *this;
    }
    CountedElement& operator=(CountedElement&& other) noexcept
    {
        value = other.value;
        ++transfers;
        return *this;
    }
    bool operator==(const CountedElement& other) const { return value == other.value; }
};
long CountedElement::transfers = 0;

// A group clip of n members opens with n appends: the run grows by doubling,
// so the elements are copied O(n) times in all. A run grown by one slot per
// append copies the whole list at every append, n * n / 2 copies (opening a
// group of 20,000 clips took minutes).
TEST(GrowingPublishedList, AppendsCopyTheElementsLinearlyOften)
{
    for (const int appends : {1000, 4000}) {
        GrowingPublishedList<CountedElement> list;
        CountedElement::transfers = 0;
        for (int n = 0; n < appends; ++n)
            list.append(CountedElement(n));
        // Each append writes its slot and the control list's entry; the
        // doublings of the run and of the control list's vector copy at
        // most twice as many again.
        EXPECT_LE(CountedElement::transfers, 6L * appends) << appends << " appends";
        ASSERT_EQ(list.elements().size(), size_t(appends));
        EXPECT_EQ(list.elements().back().value, appends - 1);
        list.published().reclaim();
    }
}

TEST(GrowingPublishedList, TheAudioThreadAllocatesAndFreesNothing)
{
    List list;
    for (int n = 0; n < 100; ++n) {
        list.append(element(n));
        long allocations = -1;
        long frees = -1;
        {
            varnel::test::CountAllocations count;
            size_t length = 0;
            walkPublished(list.published(), [&](const Element& e) { length += e->size(); });
            allocations = count.count();
            frees = count.frees();
        }
        EXPECT_EQ(allocations, 0);
        EXPECT_EQ(frees, 0);
    }
}

} // namespace
