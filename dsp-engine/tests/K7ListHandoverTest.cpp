// The list hand-over: a list lives until the audio thread has taken a later
// one, checked at every step of publish, adopt and reclaim; retired objects
// wait for the first list without them; walks hold adoption back; and the
// control thread that publishes and reclaims while the audio thread is in
// the middle of an adoption frees nothing the audio side may still reach.

#include "K7Engine/K7ListHandover.h"

#include "TestSupport/WorkerFailures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

namespace {

/// Names of the objects alive now, for lists and retired objects alike.
struct Alive
{
    std::set<char> names;
};

struct Tracked
{
    Tracked(Alive& alive, char name) : alive(alive), name(name) { alive.names.insert(name); }
    ~Tracked() { alive.names.erase(name); }
    Alive& alive;
    const char name;
};

struct List : Tracked
{
    using Tracked::Tracked;
};

using Handover = K7ListHandover<List, Tracked>;

/// The audio side's adoption, noting which list it took.
char adopt(Handover& handover)
{
    char taken = 0;
    handover.adopt([&](const List& list) { taken = list.name; });
    return taken;
}

std::set<char> names(std::initializer_list<char> list)
{
    return std::set<char>(list);
}

} // namespace

TEST(K7ListHandover, AListLivesUntilTheAudioThreadTookALaterOne)
{
    Alive alive;
    Handover handover;
    handover.publish(std::make_unique<List>(alive, 'A'));
    EXPECT_FALSE(handover.adopted());
    EXPECT_EQ(handover.current(), nullptr);
    EXPECT_EQ(adopt(handover), 'A');
    EXPECT_TRUE(handover.adopted());
    EXPECT_EQ(adopt(handover), 0) << "nothing pending";
    handover.reclaim();
    EXPECT_EQ(alive.names, names({'A'})) << "the newest list is never freed";

    // The audio thread still walks A when B is published.
    handover.publish(std::make_unique<List>(alive, 'B'));
    EXPECT_EQ(alive.names, names({'A', 'B'}));
    handover.reclaim();
    EXPECT_EQ(alive.names, names({'A', 'B'})) << "A freed before the audio thread took a later list";
    EXPECT_EQ(handover.audioList()->name, 'A');

    // C replaces B before the audio thread took B: B goes at once.
    handover.publish(std::make_unique<List>(alive, 'C'));
    EXPECT_EQ(alive.names, names({'A', 'C'}));
    EXPECT_EQ(handover.listsAlive(), 2);

    EXPECT_EQ(adopt(handover), 'C');
    EXPECT_EQ(alive.names, names({'A', 'C'})) << "only the control thread frees";
    handover.reclaim();
    EXPECT_EQ(alive.names, names({'C'}));
    EXPECT_EQ(handover.current()->name, 'C');
}

TEST(K7ListHandover, RetiredObjectsWaitForTheFirstListWithoutThem)
{
    Alive alive;
    Handover handover;
    handover.publish(std::make_unique<List>(alive, 'A'), new Tracked(alive, '1'));
    adopt(handover);
    handover.reclaim();
    EXPECT_EQ(alive.names, names({'A'})) << "retired with A, which was taken";

    // Retired with B; C is published before the audio thread took B.
    handover.publish(std::make_unique<List>(alive, 'B'), new Tracked(alive, '2'));
    handover.publish(std::make_unique<List>(alive, 'C'), new Tracked(alive, '3'));
    EXPECT_EQ(alive.names, names({'A', 'C', '2', '3'}));
    EXPECT_EQ(handover.retiredWaiting(), 2);
    EXPECT_EQ(adopt(handover), 'C');
    handover.reclaim();
    EXPECT_EQ(alive.names, names({'C'}));
    EXPECT_EQ(handover.retiredWaiting(), 0);

    handover.publish(std::make_unique<List>(alive, 'D'), new Tracked(alive, '4'));
    handover.clear();
    EXPECT_TRUE(alive.names.empty());
}

TEST(K7ListHandover, NoAdoptionDuringAWalk)
{
    Alive alive;
    Handover handover;
    handover.publish(std::make_unique<List>(alive, 'A'));
    adopt(handover);
    handover.publish(std::make_unique<List>(alive, 'B'));
    {
        Handover::Walk outer(handover);
        {
            Handover::Walk inner(handover);
            EXPECT_EQ(adopt(handover), 0) << "a call back into the owner during the walk";
            EXPECT_EQ(inner.list()->name, 'A');
        }
        EXPECT_EQ(adopt(handover), 0);
    }
    EXPECT_EQ(adopt(handover), 'B');
}

// The audio thread stops inside its adoption of B, after taking it and
// before recording it (where the users learn their new entries): the
// control thread then publishes C and reclaims. Neither A (the users may
// still point into it) nor B may go; both go once B counts as adopted and C
// was taken.
TEST(K7ListHandover, PublishingDuringAnAdoptionFreesNothingTheAudioSideMayReach)
{
    Alive alive;
    Handover handover;
    handover.publish(std::make_unique<List>(alive, 'A'));
    adopt(handover);
    handover.publish(std::make_unique<List>(alive, 'B'));

    std::atomic<bool> paused{false};
    std::atomic<bool> resume{false};
    varnel::test::WorkerFailures failures;
    std::thread audio([&] {
        handover.adopt([&](const List& list) {
            paused.store(true, std::memory_order_release);
            while (!resume.load(std::memory_order_acquire))
                std::this_thread::yield();
            // Still readable after the control thread's reclaim.
            VARNEL_WORKER_CHECK(failures, list.name == 'B');
        });
    });
    while (!paused.load(std::memory_order_acquire))
        std::this_thread::yield();

    EXPECT_TRUE(handover.adopted()) << "B left the pending slot";
    handover.publish(std::make_unique<List>(alive, 'C'));
    handover.reclaim();
    EXPECT_EQ(alive.names, names({'A', 'B', 'C'}));

    resume.store(true, std::memory_order_release);
    audio.join();
    failures.report();
    handover.reclaim();
    EXPECT_EQ(alive.names, names({'B', 'C'})) << "A goes once B counts as adopted";
    EXPECT_EQ(adopt(handover), 'C');
    handover.reclaim();
    EXPECT_EQ(alive.names, names({'C'}));
}
