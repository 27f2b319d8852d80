// The pattern rings: undo steps merged within two seconds (on an injected
// clock), undo and redo, the variation history, and the retrigger guard's
// window and capacity.
#include "K7Midi/PatternRings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace ringstest {

// Drives the undo ring, the variation ring and the retrigger guard directly, with snapshots whose
// eight bytes all hold the same number, so one int tells them apart. UndoSnapshotRing reads its
// time in seconds from g_now through testClock, so a test sets g_now before a push whose merging
// depends on it. VariationRing gets no clock, and RetriggerGuard is moved on by age() and by the
// offset given to check().
double g_now = 1000.0;
double testClock()
{
    return g_now;
}

constexpr int kSize = 8;

struct Snapshot
{
    uint8_t bytes[kSize];
    explicit Snapshot(int v = 0) { std::memset(bytes, v, kSize); }
    int value() const { return bytes[0]; }
};

TEST(UndoSnapshotRing, MergesEditsAndStepsBackAndForth)
{
    g_now = 1000.0;
    struct Push
    {
        int value;
        int id;
        bool forced;
        double at;
    };
    struct Case
    {
        const char* what;
        std::vector<Push> pushes;
        int count;
    };
    // Ids 1, 2 and 3 pushed at one moment become one entry by time, id 1 at 1000 and 1010 by its
    // id, and equal bytes add nothing even 5 s later. Exactly 2 s apart with a new id already
    // makes a second entry. Nothing merges into a forced snapshot, so 9 stays and 1, 2 and 3 share
    // the entry after it.
    const Case cases[] = {
        {"the same bytes twice", {{1, 1, false, 1000}, {1, 2, false, 1005}}, 1},
        {"three edits within a second", {{1, 1, false, 1000}, {2, 2, false, 1000}, {3, 3, false, 1000}}, 1},
        {"after a forced push", {{9, -2, true, 1000}, {1, 1, false, 1000}, {2, 2, false, 1000}, {3, 3, false, 1000}}, 2},
        {"two seconds apart", {{1, 1, false, 1000}, {2, 2, false, 1002}}, 2},
        {"one edit id, far apart", {{1, 1, false, 1000}, {2, 1, false, 1010}}, 1},
        {"the first push with the empty ring's id", {{1, -1, false, 1000}}, 1},
    };
    for (const Case& c : cases) {
        UndoSnapshotRing ring(30, kSize, &testClock);
        for (const Push& p : c.pushes) {
            g_now = p.at;
            Snapshot s(p.value);
            ring.push(s.bytes, p.id, 0, p.forced);
        }
        EXPECT_EQ(ring.count(), c.count) << c.what;
    }

    UndoSnapshotRing ring(30, kSize, &testClock);
    Snapshot out;
    g_now = 1000.0;
    ring.push(Snapshot(1).bytes, 1, 7, false);
    // The newest entry is the present state, so undo needs an older one below it.
    EXPECT_FALSE(ring.undo(out.bytes)) << "one entry: nothing to go back to";
    g_now = 1003.0;
    ring.push(Snapshot(2).bytes, 2, 8, false);
    EXPECT_EQ(ring.newestTag(), 8);
    ASSERT_TRUE(ring.undo(out.bytes));
    EXPECT_EQ(out.value(), 1);
    EXPECT_TRUE(ring.canRedo());
    ASSERT_TRUE(ring.redo(out.bytes));
    EXPECT_EQ(out.value(), 2);
    ASSERT_TRUE(ring.undo(out.bytes));
    // An edit after undo: what was undone cannot come back.
    g_now = 1010.0;
    ring.push(Snapshot(3).bytes, 3, 9, false);
    EXPECT_FALSE(ring.canRedo());
    EXPECT_FALSE(ring.redo(out.bytes));
}

TEST(UndoSnapshotRing, KeepsTheNewestThirty)
{
    UndoSnapshotRing ring(30, kSize, &testClock);
    for (int i = 0; i < 31; ++i) {
        // Steps of 3 s and new ids keep the 31 pushes from merging, so the ring overflows by one.
        g_now = 2000.0 + 3.0 * i;
        ring.push(Snapshot(i + 1).bytes, i, 0, false);
    }
    EXPECT_EQ(ring.count(), 30);
    Snapshot out;
    int steps = 0;
    // Entries 2 to 31 remain, and 31 is the present state, which leaves 29 steps down to 2. The
    // value check relies on the final, failed undo leaving out as it was.
    while (ring.undo(out.bytes))
        ++steps;
    EXPECT_EQ(steps, 29);
    EXPECT_EQ(out.value(), 2) << "the oldest snapshot is gone";
    ring.clear();
    EXPECT_EQ(ring.count(), 0);
    EXPECT_FALSE(ring.canUndo());
}

TEST(VariationRing, StepsThroughVariationsFromItsBase)
{
    VariationRing ring(30, kSize);
    Snapshot out;
    EXPECT_FALSE(ring.copyBase(out.bytes));
    // The base is kept apart from the entries: back() stops at the first push, 1, and copyBase
    // still gives 100 after the later pushes.
    ring.reset(Snapshot(100).bytes);
    ring.push(Snapshot(1).bytes);
    EXPECT_EQ(ring.steps(false), 0);
    EXPECT_FALSE(ring.back(out.bytes)) << "the first entry is the starting point";
    ring.push(Snapshot(2).bytes);
    ring.push(Snapshot(3).bytes);
    ASSERT_TRUE(ring.back(out.bytes));
    EXPECT_EQ(out.value(), 2);
    ASSERT_TRUE(ring.back(out.bytes));
    EXPECT_EQ(out.value(), 1);
    EXPECT_FALSE(ring.back(out.bytes));
    // steps(true) counts what lies ahead, steps(false) what lies behind; standing on 1, the
    // entries 2 and 3 are ahead.
    EXPECT_EQ(ring.steps(true), 2);
    ASSERT_TRUE(ring.forward(out.bytes));
    EXPECT_EQ(out.value(), 2);
    // A push after stepping back overwrites what lay ahead.
    ring.push(Snapshot(4).bytes);
    EXPECT_EQ(ring.steps(true), 0);
    EXPECT_FALSE(ring.forward(out.bytes));
    ASSERT_TRUE(ring.back(out.bytes));
    EXPECT_EQ(out.value(), 2);
    ASSERT_TRUE(ring.copyBase(out.bytes));
    EXPECT_EQ(out.value(), 100);

    VariationRing fresh(30, kSize);
    fresh.push(Snapshot(5).bytes);
    ASSERT_TRUE(fresh.copyBase(out.bytes));
    EXPECT_EQ(out.value(), 5) << "the first push without a base becomes it";
}

TEST(RetriggerGuard, TellsDoubleTriggersWithinItsWindow)
{
    struct Case
    {
        const char* what;
        float secondOffset;
        int secondValue;
        float ageBetween;
        RetriggerGuard::Result expected;
    };
    const Case cases[] = {
        {"same key and value 20 ms later", 0.02f, 1, 0.0f, RetriggerGuard::SameAgain},
        {"another value 20 ms later", 0.02f, 2, 0.0f, RetriggerGuard::OtherValue},
        {"60 ms later, after aging", 0.0f, 1, 0.06f, RetriggerGuard::NewTrigger},
    };
    for (const Case& c : cases) {
        RetriggerGuard guard;
        EXPECT_EQ(guard.check(0.0f, 60, 1), RetriggerGuard::NewTrigger) << c.what;
        guard.age(c.ageBetween);
        EXPECT_EQ(guard.check(c.secondOffset, 60, c.secondValue), c.expected) << c.what;
    }
    RetriggerGuard guard;
    float elapsed = 0.0f;
    guard.check(0.0f, 60, 1, &elapsed);
    // With no earlier trigger to measure from, 100 is reported. After that, 0.01 of aging plus an
    // offset of 0.02 gives 0.03.
    EXPECT_EQ(elapsed, 100.0f);
    guard.age(0.01f);
    guard.check(0.02f, 60, 1, &elapsed);
    EXPECT_NEAR(elapsed, 0.03f, 1e-6f);
}

TEST(RetriggerGuard, ASixtyFifthTriggerPushesOutTheOldest)
{
    RetriggerGuard guard;
    for (int key = 0; key < RetriggerGuard::Entries; ++key)
        EXPECT_EQ(guard.check(0.0f, key, 1), RetriggerGuard::NewTrigger);
    EXPECT_EQ(guard.check(0.0f, 64, 1), RetriggerGuard::NewTrigger);
    EXPECT_EQ(guard.liveCount(), RetriggerGuard::Entries);
    // Key 0 was the oldest and is gone; key 1 and key 64 are still held.
    EXPECT_EQ(guard.check(0.0f, 64, 1), RetriggerGuard::SameAgain);
    EXPECT_EQ(guard.check(0.0f, 1, 1), RetriggerGuard::SameAgain);
    // Key 0 is checked last because it is recorded again as a new trigger, and in a full guard
    // that pushes out another key, which could be key 1.
    EXPECT_EQ(guard.check(0.0f, 0, 1), RetriggerGuard::NewTrigger);
    EXPECT_EQ(guard.liveCount(), RetriggerGuard::Entries);
}

} // namespace ringstest
