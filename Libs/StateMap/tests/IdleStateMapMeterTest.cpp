/*
 * Checks a meter that counts calls and payload bytes per property path, first alone and then
 * inside the state map that feeds it, and ends with the command-line choice of that map. A
 * hand-set clock drives the intervals: a test moves the time, and the next count notices it and
 * closes the interval. In the map tests the test thread is the owner, and other threads are joined
 * before processIdle.
 */
#include "StateMapTestUtil.h"

#include "StateMap/MeteredIdleStateMap.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <thread>

using namespace varnel::test;

namespace {

// The function handed out points back to this object, so it sees later writes to now, and the
// object must stay in place while the meter may ask for the time.
struct FakeClock
{
    int64_t now = 0;
    PropertyPipeMeter::Clock clock() { return [this] { return now; }; }
};

State bytes(int size)
{
    return State(StateType::Integer, size);
}

// Interval closes and smoothing: smoothed = trunc(0.25 x smoothed + 0.75 x
// interval total), for calls and bytes, closed by the first count 1000 ms or
// more after the previous close.
TEST(PropertyPipeMeterTest, IntervalsCloseAndSmooth)
{
    FakeClock time;
    PropertyPipeMeter meter;
    meter.setClock(time.clock());
    QSignalSpy entries(&meter, &PropertyPipeMeter::numEntriesChanged);
    QSignalSpy updates(&meter, &PropertyPipeMeter::dataUpdated);

    meter.countSet("/z", bytes(4));
    meter.countSet("/z", bytes(4));
    meter.countModify("/z", bytes(8));
    meter.countPublish("/a", bytes(12));
    // Four counts but two paths: the signal comes once per new path, not once per count.
    EXPECT_EQ(entries.count(), 2);
    EXPECT_EQ(meter.rowCount(), 2);
    // data takes the column first, then the row: column 0 is the path, 1 the bytes, 2 the calls.
    EXPECT_EQ(meter.data(0, 0), QVariant(QString("/z"))) << "rows in first-counted order";
    EXPECT_EQ(meter.data(0, 1), QVariant(QString("/a")));
    EXPECT_EQ(meter.data(2, 0), QVariant(0)) << "values change only when an interval closes";

    struct Step { int64_t at; int size; int zBytes, zCalls, aBytes, aCalls, updates; };
    // The closing count belongs to the interval it closes: at 1999 the 20 bytes become 24, and
    // trunc(0.75 x 24) is 18. The next interval runs from 1999, so 2500 is too early and 2999,
    // exactly 1000 ms later, is enough.
    const Step steps[] = {
        // /z: 4 calls, 20 bytes; /a: 1 call, 12 bytes
        {999, 4, 0, 0, 0, 0, 0},  // not yet 1000 ms: the interval stays open
        {1999, 4, 18, 3, 9, 0, 1}, // closes: /z 5 calls 24 bytes; /a 1 call 12 bytes
        {2500, 8, 18, 3, 9, 0, 1},
        {2999, 8, 16, 2, 2, 0, 2}, // /z 0.25*18+0.75*16=16.5, 0.25*3+0.75*2=2.25; /a 0.25*9
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at);
        time.now = step.at;
        meter.countSet("/z", bytes(step.size));
        EXPECT_EQ(meter.data(1, 0).toInt(), step.zBytes);
        EXPECT_EQ(meter.data(2, 0).toInt(), step.zCalls);
        EXPECT_EQ(meter.data(1, 1).toInt(), step.aBytes);
        EXPECT_EQ(meter.data(2, 1).toInt(), step.aCalls);
        EXPECT_EQ(updates.count(), step.updates);
    }
    EXPECT_EQ(entries.count(), 2);
}

TEST(PropertyPipeMeterTest, DataOutsideTheTable)
{
    PropertyPipeMeter meter;
    meter.countSet("/a", bytes(4));
    // A row outside the table gives an empty string, an unknown column an invalid QVariant. The
    // type is checked too, because an invalid QVariant also converts to an empty string.
    const QVariant below = meter.data(0, -1);
    EXPECT_EQ(below.type(), QVariant::String);
    EXPECT_TRUE(below.toString().isEmpty());
    EXPECT_EQ(meter.data(1, 1), QVariant(QString()));
    EXPECT_FALSE(meter.data(3, 0).isValid());
    EXPECT_FALSE(meter.data(-1, 0).isValid());
}

TEST(PropertyPipeMeterTest, SwitchingOffAndOnClearsTheEntries)
{
    PropertyPipeMeter meter;
    QSignalSpy entries(&meter, &PropertyPipeMeter::numEntriesChanged);
    meter.countSet("/a", bytes(4));
    ASSERT_EQ(entries.count(), 1);

    meter.setEnabled(true);
    EXPECT_EQ(entries.count(), 1) << "already on: nothing happens";
    EXPECT_EQ(meter.rowCount(), 1);

    meter.setEnabled(false);
    meter.countSet("/b", bytes(4));
    EXPECT_EQ(meter.rowCount(), 1) << "off: counts are ignored, entries kept";
    EXPECT_EQ(entries.count(), 1);

    meter.setEnabled(true);
    EXPECT_EQ(meter.rowCount(), 0);
    EXPECT_EQ(entries.count(), 2);
}

class MeteredIdleStateMapTest : public ::testing::Test
{
protected:
    qel::refptr<TestFactory> factory{new TestFactory};
    qel::refptr<MeteredIdleStateMap> map{new MeteredIdleStateMap(factory.get())};
    FakeClock time;

    void SetUp() override { map->meter()->setClock(time.clock()); }

    // Assigns the starting value on the property itself, not through the map, so the meter does
    // not count it.
    qel::refptr<Property> integer(const char* path)
    {
        qel::refptr<Property> p(map->getProperty(path));
        p->assignState(int32State(StateType::Integer, 0), false);
        return p;
    }
};

TEST_F(MeteredIdleStateMapTest, CountsOwnerThreadChangesOnly)
{
    qel::refptr<Property> owned = integer("/Client/Owned");
    qel::refptr<Property> remote = integer("/Client/Remote");
    PropertyPipeMeter* meter = map->meter();

    for (int i = 0; i < 4; ++i)
        map->setPropertyState(owned.get(), int32State(StateType::Integer, i));
    // Counting these changes would show: /Client/Remote would add a row, and four more calls on
    // /Client/Owned would give trunc(0.75 x 9) = 6 instead of 3.
    std::thread([&] {
        for (int i = 0; i < 4; ++i) {
            map->setPropertyState(owned.get(), int32State(StateType::Integer, 10 + i));
            map->setPropertyState(remote.get(), int32State(StateType::Integer, 20 + i));
        }
    }).join();
    map->processIdle();
    EXPECT_EQ(int32Of(remote->state()), 23) << "applied";
    ASSERT_EQ(meter->rowCount(), 1) << "but not counted";
    EXPECT_EQ(meter->data(0, 0), QVariant(QString("/Client/Owned")));

    time.now = 1000;
    map->modifyPropertyState(owned.get(), int32State(StateType::IntegerMod, 1));
    // The modify has already closed the interval, so this publish falls in the next one and does
    // not show yet.
    map->publishPropertyState(owned.get(), int32State(StateType::Integer, 0));
    // 4 sets + 1 modify closed the interval: trunc(0.75 x 5) calls, 5 x 4 bytes.
    EXPECT_EQ(meter->data(2, 0).toInt(), 3);
    EXPECT_EQ(meter->data(1, 0).toInt(), 15);
}

// A slot connected directly to the meter's signals changes a state on the
// owner thread, which is counted again: the meter must not hold its mutex
// while it emits.
TEST_F(MeteredIdleStateMapTest, SlotsMayChangeStatesWhileTheMeterEmits)
{
    qel::refptr<Property> source = integer("/Client/Source");
    qel::refptr<Property> echo = integer("/Client/Echo");
    int echoes = 0;
    // A set made here can emit again and re-enter this slot; the limit of 4 ends that recursion.
    auto changeEcho = [&] {
        if (echoes++ < 4)
            map->setPropertyState(echo.get(), int32State(StateType::Integer, echoes));
    };
    QObject context; // ends the connections with this test's locals
    // A direct connection runs the slot inside the emitting call; a queued one would run later,
    // when a mutex held during the emit was free again.
    QObject::connect(map->meter(), &PropertyPipeMeter::numEntriesChanged, &context, changeEcho,
                     Qt::DirectConnection);
    QObject::connect(map->meter(), &PropertyPipeMeter::dataUpdated, &context, changeEcho,
                     Qt::DirectConnection);

    map->setPropertyState(source.get(), int32State(StateType::Integer, 1));
    time.now = 1000;
    map->setPropertyState(source.get(), int32State(StateType::Integer, 2));
    EXPECT_GE(echoes, 2);
    EXPECT_EQ(map->meter()->rowCount(), 2);
    EXPECT_GT(int32Of(echo->state()), 0);
}

TEST(IdleStateMapFactoryTest, DashMSelectsTheMeteredMap)
{
    qel::refptr<TestFactory> factory(new TestFactory);
    const struct { QStringList arguments; bool metered; } cases[] = {
        {{"varnel"}, false},
        {{"varnel", "-m"}, true},
        {{"varnel", "-d0", "-m"}, true},
        {{"varnel", "-mx"}, false},
    };
    for (const auto& c : cases) {
        qel::refptr<IdleStateMap> map = createIdleStateMap(factory.get(), c.arguments);
        // A null map would pass the cast check in the unmetered cases, so it is ruled out first.
        ASSERT_TRUE(map);
        EXPECT_EQ(dynamic_cast<MeteredIdleStateMap*>(map.get()) != nullptr, c.metered)
            << c.arguments.join(' ').toStdString();
    }
}

} // namespace
