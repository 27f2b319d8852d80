#include "StateMapTestUtil.h"

#include "StateMap/IdleStateMap.h"
#include "StateMap/StateTranslator/IntegerTranslator.h"
#include "StateMap/StateTranslator/MeterTranslator.h"

#include "TestSupport/AllocationCounter.h"
#include "TestSupport/Gate.h"
#include "TestSupport/MessageCapture.h"
#include "qelBase/RealTimeThread.h"

#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

using namespace varnel::test;
using varnel::test::CountAllocations;

namespace {

/// Logs the channel traffic and registry removals, and which thread did them.
class LoggingIdleMap : public IdleStateMap
{
public:
    using IdleStateMap::IdleStateMap;
    void postReport(const char* path, const State& s) override { add("report " + describe(path, s)); }
    void postModify(const char* path, const State& s) override { add("modify " + describe(path, s)); }
    void postSet(const char* path, const State& s) override { add("set " + describe(path, s)); }
    void removePropertyNow(std::string_view path) override
    {
        add("remove " + std::string(path));
        IdleStateMap::removePropertyNow(path);
    }

    std::vector<std::string> log;
    bool offOwnerCall = false;

private:
    static std::string describe(const char* path, const State& s)
    {
        return std::string(path) + "=" + std::to_string(int32Of(s));
    }
    void add(std::string line)
    {
        offOwnerCall |= !isOwnerThread();
        log.push_back(std::move(line));
    }
};

/// Collects the int32 values a property showed its observers, and checks the
/// observer calls come on the owner thread.
class ValueObserver : public Property::Observer
{
public:
    void stateChanged(Property* p) override
    {
        offOwnerCall |= QThread::currentThreadId() != owner;
        values.push_back(int32Of(p->state()));
    }
    /// Observes `p` without counting the value it is told on joining.
    void watch(Property* p)
    {
        p->addObserver(this);
        values.clear();
    }
    Qt::HANDLE owner = QThread::currentThreadId();
    std::vector<int32_t> values;
    bool offOwnerCall = false;
};

void onOtherThread(const std::function<void()>& work)
{
    std::thread thread(work);
    thread.join();
}

class IdleStateMapTest : public ::testing::Test
{
protected:
    qel::refptr<TestFactory> factory{new TestFactory};
    qel::refptr<LoggingIdleMap> map{new LoggingIdleMap(factory.get())};

    qel::refptr<Property> integer(const char* path, int32_t value)
    {
        qel::refptr<Property> p(map->getProperty(path));
        p->assignState(int32State(StateType::Integer, value), false);
        return p;
    }
};

TEST_F(IdleStateMapTest, OwnerThreadChangesApplyBeforeTheCallReturns)
{
    qel::refptr<Property> gain = integer("/Client/Gain", 0);
    ValueObserver observer;
    observer.watch(gain.get());

    map->setPropertyState(gain.get(), int32State(StateType::Integer, 5));
    EXPECT_EQ(int32Of(gain->state()), 5);
    map->modifyPropertyState(gain.get(), int32State(StateType::IntegerMod, 2));
    EXPECT_EQ(int32Of(gain->state()), 7);
    map->publishPropertyState(gain.get(), int32State(StateType::Integer, 42));
    EXPECT_EQ(observer.values, (std::vector<int32_t>{5, 7}));
    EXPECT_EQ(map->log, (std::vector<std::string>{"report /Client/Gain=5", "report /Client/Gain=5",
                                                  "modify /Client/Gain=2", "report /Client/Gain=42"}));
    gain->removeObserver(&observer);
}

TEST_F(IdleStateMapTest, OtherThreadChangesApplyAtTheNextProcessIdleInOrder)
{
    qel::refptr<Property> gain = integer("/Client/Gain", 0);
    ValueObserver observer;
    observer.watch(gain.get());

    onOtherThread([&] {
        map->setPropertyState(gain.get(), int32State(StateType::Integer, 5));
        map->modifyPropertyState(gain.get(), int32State(StateType::IntegerMod, 2));
        map->publishPropertyState(gain.get(), int32State(StateType::Integer, 42));
    });
    EXPECT_EQ(int32Of(gain->state()), 0) << "nothing changes before processIdle";
    EXPECT_TRUE(map->log.empty());

    map->processIdle();
    EXPECT_EQ(int32Of(gain->state()), 7);
    EXPECT_EQ(observer.values, (std::vector<int32_t>{5, 7}));
    EXPECT_EQ(map->log, (std::vector<std::string>{"report /Client/Gain=5", "report /Client/Gain=5",
                                                  "modify /Client/Gain=2", "report /Client/Gain=42"}));
    EXPECT_FALSE(observer.offOwnerCall);
    EXPECT_FALSE(map->offOwnerCall);

    map->log.clear();
    map->processIdle();
    EXPECT_TRUE(map->log.empty()) << "each record is applied once";
    gain->removeObserver(&observer);
}

TEST_F(IdleStateMapTest, QueuedRemovalsRunBeforeRecords)
{
    qel::refptr<Property> gain = integer("/Client/Gain", 0);
    onOtherThread([&] {
        map->setPropertyState(gain.get(), int32State(StateType::Integer, 1));
        map->removePropertyLater("/Client/Gone");
        map->removeProperty("/Client/AlsoGone");
    });
    EXPECT_TRUE(map->log.empty());
    map->processIdle();
    EXPECT_EQ(map->log, (std::vector<std::string>{"remove /Client/Gone", "remove /Client/AlsoGone",
                                                  "report /Client/Gain=1"}));
    EXPECT_FALSE(map->offOwnerCall);
}

TEST_F(IdleStateMapTest, OwnerThreadRemovalIsImmediate)
{
    map->removePropertyLater("/Client/Gone");
    EXPECT_EQ(map->log, (std::vector<std::string>{"remove /Client/Gone"}));
}

// A record holds its property weakly: a property that dies before the drain
// is skipped, whichever thread it dies on, and its entry is removed.
TEST_F(IdleStateMapTest, PropertyDeadBeforeTheDrainIsSkipped)
{
    for (const bool diesOnProducer : {true, false}) {
        SCOPED_TRACE(diesOnProducer ? "dies on the producer thread" : "dies on the owner thread");
        map->log.clear();
        qel::refptr<Property> doomed = integer("/Client/Doomed", 0);
        qel::refptr<Property> other = integer("/Client/Other", 0);
        onOtherThread([&] {
            map->setPropertyState(doomed.get(), int32State(StateType::Integer, 5));
            map->modifyPropertyState(doomed.get(), int32State(StateType::IntegerMod, 1));
            map->setPropertyState(other.get(), int32State(StateType::Integer, 3));
            if (diesOnProducer)
                doomed.reset();
        });
        if (diesOnProducer) {
            EXPECT_TRUE(map->hasProperty("/Client/Doomed")) << "the removal waits for processIdle";
        }
        doomed.reset();
        map->processIdle();
        EXPECT_FALSE(map->hasProperty("/Client/Doomed"));
        // On the owner thread the entry goes at once; from the producer the
        // removal is queued and runs before the records.
        EXPECT_EQ(map->log, (std::vector<std::string>{"remove /Client/Doomed",
                                                      "report /Client/Other=3"}));
    }
}

// A property dies off the owner thread and a new one takes its path before
// the queued removal runs: the removal must leave the new entry alone.
TEST_F(IdleStateMapTest, LateRemovalKeepsANewerPropertyOfThePath)
{
    qel::refptr<Property> old = integer("/Client/Slot", 1);
    onOtherThread([&] { old.reset(); });
    qel::refptr<Property> fresh = integer("/Client/Slot", 2);
    map->processIdle();
    EXPECT_TRUE(map->hasProperty("/Client/Slot"));
    EXPECT_EQ(map->getProperty("/Client/Slot"), fresh.get());
}

// The last reference of a property dropped on the audio thread: nothing is
// allocated, freed or locked there; the property dies on the owner thread at
// the next processIdle and its entry goes with it.
TEST_F(IdleStateMapTest, APropertyReleasedOnTheAudioThreadDiesOnTheOwnerThread)
{
    qel::refptr<Property> doomed = integer("/Client/Doomed", 1);
    qel::weakptr<Property> watch(doomed.get());
    Qt::HANDLE diedOn = nullptr;
    QObject::connect(doomed->translator(), &QObject::destroyed,
                     [&diedOn] { diedOn = QThread::currentThreadId(); });

    long allocations = -1, frees = -1;
    const uint64_t blockingBefore = qel::blockingCallsOnRealTimeThreads();
    onOtherThread([&] {
        qel::RealTimeScope audio;
        CountAllocations count;
        doomed.reset();
        allocations = count.count();
        frees = count.frees();
    });
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(frees, 0);
    EXPECT_EQ(qel::blockingCallsOnRealTimeThreads(), blockingBefore);

    map->processIdle();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(diedOn, map->ownerThread());
    EXPECT_FALSE(map->hasProperty("/Client/Doomed"));
    EXPECT_EQ(map->log, (std::vector<std::string>{"remove /Client/Doomed"}));
}

// A change the full ring refuses is dropped, but the producer does not free
// the State it handed over: the owner thread does.
TEST_F(IdleStateMapTest, AChangeRefusedByAFullRingIsNotFreedOnTheProducer)
{
    qel::refptr<Property> level = integer("/Client/Level", 0);
    struct Case
    {
        const char* what;
        void (*submit)(IdleStateMap& map, Property* p, State s);
    };
    const Case cases[] = {
        {"set", [](IdleStateMap& m, Property* p, State s) { m.setPropertyState(p, std::move(s)); }},
        {"modify", [](IdleStateMap& m, Property* p, State s) { m.modifyPropertyState(p, std::move(s)); }},
        {"publish", [](IdleStateMap& m, Property* p, State s) { m.publishPropertyState(p, std::move(s)); }},
        {"tryRecord", [](IdleStateMap& m, Property* p, State s) { m.tryRecord(IdleStateMap::Set, p, std::move(s)); }},
    };
    for (const Case& c : cases) {
        long frees = -1;
        const uint64_t droppedBefore = map->droppedChanges();
        onOtherThread([&] {
            const State filler = int32State(StateType::Integer, 1);
            while (map->tryRecord(IdleStateMap::Set, level.get(), filler)) {
            }
            State only = int32State(StateType::Integer, 2); // no other holder
            CountAllocations count;
            c.submit(*map, level.get(), std::move(only));
            frees = count.frees();
        });
        EXPECT_EQ(map->droppedChanges(), droppedBefore + 2) << c.what;
        EXPECT_EQ(frees, 0) << c.what;
        map->processIdle();
        EXPECT_EQ(int32Of(level->state()), 1) << c.what;
    }
}

// What the audio thread may do with the state map it does without the spin
// lock of a property, which could put it to sleep (SpinLock.h): record
// changes through the map or a translator's submissions (a meter's level
// included), take and drop references, the last one too.
TEST(IdleStateMapAudioThreadTest, TheAudioThreadPathsTakeNoSpinLock)
{
    qel::refptr<TranslatorFactory> factory(new TranslatorFactory);
    qel::refptr<IdleStateMap> map(new IdleStateMap(factory.get()));
    const auto integer = [](int v) { return IntegerTranslator::createInitialState(v, 0, 100); };
    qel::refptr<Property> level = map->createProperty("/Client/Level", integer(0), true);
    qel::refptr<Property> meter = map->createProperty("/Client/Meter", MeterTranslator::createInitialState(), true);
    qel::refptr<Property> dropped = map->createProperty("/Client/Dropped", integer(0), true);
    qel::weakptr<Property> weakLevel(level.get());
    auto* meterTranslator = qobject_cast<MeterTranslator*>(meter->translator());
    ASSERT_NE(meterTranslator, nullptr);
    // Translators are made on their first ask, which allocates: the audio
    // thread is handed properties whose translator was asked for before.
    ASSERT_NE(level->translator(), nullptr);

    const uint64_t before = qel::blockingCallsOnRealTimeThreads();
    onOtherThread([&] {
        qel::RealTimeScope audio;
        map->setPropertyState(level.get(), integer(3));
        map->publishPropertyState(level.get(), integer(3));
        meterTranslator->setValue(0.5f, 0, 0);
        if (qel::refptr<Property> locked = weakLevel.lock()) {
            State add(IntegerTranslator::Add, 12);
            qel::le::store<int32_t>(add.mutableData(), 2);
            locked->translator()->submitModification(add);
        }
        dropped.reset();
    });
    const char* last = qel::lastBlockingCallOnRealTimeThread();
    EXPECT_EQ(qel::blockingCallsOnRealTimeThreads(), before) << "last: " << (last ? last : "none");

    map->processIdle();
    EXPECT_EQ(qobject_cast<IntegerTranslator*>(level->translator())->value(), 5);
    EXPECT_FLOAT_EQ(meterTranslator->value(), 128.0f / 255.0f);
    EXPECT_FALSE(map->hasProperty("/Client/Dropped"));
}

TEST(IdleStateMapAudioThreadTest, AFirstAskForATranslatorOnTheAudioThreadIsReported)
{
    qel::refptr<TranslatorFactory> factory(new TranslatorFactory);
    qel::refptr<IdleStateMap> map(new IdleStateMap(factory.get()));
    qel::refptr<Property> level =
        map->createProperty("/Client/Level", IntegerTranslator::createInitialState(0, 0, 100), true);
    ASSERT_EQ(level->madeTranslator(), nullptr);
    const uint64_t before = qel::blockingCallsOnRealTimeThreads();
    Translator* made = nullptr;
    onOtherThread([&] {
        qel::RealTimeScope audio;
        made = level->translator();
    });
    EXPECT_GT(qel::blockingCallsOnRealTimeThreads(), before);
    EXPECT_NE(made, nullptr) << "still answered";
    EXPECT_EQ(level->translator(), made);
}

TEST_F(IdleStateMapTest, FullRingRefusesWithoutThrowingAndWarnsOnce)
{
    MessageCapture warnings;
    qel::refptr<Property> level = integer("/Client/Level", 0);
    ValueObserver observer;
    observer.watch(level.get());
    const State change = int32State(StateType::Integer, 1);

    size_t recorded = 0; // read on the test thread once the producer has ended
    onOtherThread([&] {
        while (recorded < IdleStateMap::RecordSlots && map->tryRecord(IdleStateMap::Set, level.get(), change))
            ++recorded;
        EXPECT_FALSE(map->tryRecord(IdleStateMap::Set, level.get(), change));
        EXPECT_NO_THROW(map->setPropertyState(level.get(), change));
    });
    ASSERT_EQ(recorded, IdleStateMap::RecordSlots) << "every slot takes a record";
    EXPECT_EQ(map->droppedChanges(), 2u);
    EXPECT_EQ(warnings.warnings().filter("dropped").size(), 0) << "the producer does not log";

    map->processIdle();
    EXPECT_EQ(observer.values.size(), IdleStateMap::RecordSlots);
    EXPECT_EQ(warnings.warnings().filter("dropped").size(), 1);

    onOtherThread([&] {
        EXPECT_TRUE(map->tryRecord(IdleStateMap::Set, level.get(), change)) << "room again";
        for (size_t i = 0; i < IdleStateMap::RecordSlots; ++i)
            map->tryRecord(IdleStateMap::Set, level.get(), change);
    });
    map->processIdle();
    EXPECT_EQ(map->droppedChanges(), 3u);
    EXPECT_EQ(warnings.warnings().filter("dropped").size(), 1) << "warned once";
    level->removeObserver(&observer);
}

TEST(IdleStateMapLifetimeTest, DestructionDropsPendingWorkUnapplied)
{
    qel::refptr<TestFactory> factory(new TestFactory);
    qel::refptr<LoggingIdleMap> map(new LoggingIdleMap(factory.get()));
    qel::refptr<Property> gain(map->getProperty("/Client/Gain"));
    gain->assignState(int32State(StateType::Integer, 0), false);
    ValueObserver observer;
    observer.watch(gain.get());
    const State change = int32State(StateType::Integer, 5);

    onOtherThread([&] {
        map->setPropertyState(gain.get(), change);
        map->removePropertyLater("/Client/Other");
    });
    EXPECT_EQ(change._data.use_count(), 2) << "the record holds the State's buffer";
    map.reset();
    EXPECT_EQ(change._data.use_count(), 1) << "and lets it go with the map";
    EXPECT_TRUE(observer.values.empty());
    EXPECT_EQ(int32Of(gain->state()), 0);
    gain->removeObserver(&observer);
}

TEST_F(IdleStateMapTest, ProcessIdleOffTheOwnerThreadIsIgnored)
{
    MessageCapture warnings;
    qel::refptr<Property> gain = integer("/Client/Gain", 0);
    onOtherThread([&] {
        map->setPropertyState(gain.get(), int32State(StateType::Integer, 9));
        map->processIdle();
    });
    EXPECT_EQ(int32Of(gain->state()), 0);
    EXPECT_EQ(warnings.warnings().filter("owner thread").size(), 1);
    map->processIdle();
    EXPECT_EQ(int32Of(gain->state()), 9);
}

/// Holds a thread inside the map, where it deals with a property whose last
/// reference it dropped, until the test lets it go. The gate lives outside
/// the map, so that a map destroyed meanwhile is noticed in the map's code.
struct DeathGate
{
    std::atomic<bool> armed{false};
    std::atomic<bool> paused{false};
    std::atomic<bool> resume{false};

    void pauseOffOwner(bool ownerThread)
    {
        if (ownerThread || !armed.exchange(false))
            return;
        paused.store(true);
        EXPECT_TRUE(varnel::test::spinUntil([this] { return resume.load(); })) << "never let go";
    }
};

class GatedIdleMap : public IdleStateMap
{
public:
    GatedIdleMap(TranslatorFactory* factory, DeathGate* gate) : IdleStateMap(factory), m_gate(gate) {}
    bool takeDeadProperty(Property* property) override
    {
        m_gate->pauseOffOwner(isOwnerThread());
        return IdleStateMap::takeDeadProperty(property);
    }
    void removeProperty(std::string_view path) override
    {
        m_gate->pauseOffOwner(isOwnerThread());
        IdleStateMap::removeProperty(path);
    }

private:
    DeathGate* m_gate;
};

// Shut-down: the owner lets go of the map while another thread is in the
// middle of handing it a property whose last reference it dropped. Neither
// side may use the other's freed memory, and both objects die.
TEST(IdleStateMapLifetimeTest, AMapReleasedWhileAnotherThreadHandsItADeadProperty)
{
    DeathGate gate;
    qel::refptr<TestFactory> factory(new TestFactory);
    qel::refptr<GatedIdleMap> map(new GatedIdleMap(factory.get(), &gate));
    qel::refptr<Property> doomed(map->getProperty("/Client/Doomed"));
    qel::weakptr<Property> watchProperty(doomed.get());
    qel::weakptr<StateMap> watchMap(map.get());

    gate.armed = true;
    std::atomic<bool> released{false};
    std::thread other([&] {
        doomed.reset();
        released = true;
    });
    EXPECT_TRUE(varnel::test::spinUntil([&] { return gate.paused.load() || released.load(); }))
        << "the other thread neither paused nor let go";
    map.reset();
    gate.resume = true;
    other.join();

    EXPECT_TRUE(watchProperty.expired());
    EXPECT_TRUE(watchMap.expired());
}

// 4 producers x 10,000 changes spread over 16 properties while the owner
// drains: every change is applied exactly once, each producer's in its order.
TEST(IdleStateMapStressTest, ManyProducersWhileTheOwnerDrains)
{
    constexpr int producers = 4;
    constexpr int perProducer = 10000;
    constexpr int propertyCount = 16;

    qel::refptr<TestFactory> factory(new TestFactory);
    qel::refptr<IdleStateMap> map(new IdleStateMap(factory.get()));

    // Values carry (producer, sequence); the observers log them in apply order.
    std::vector<std::vector<int>> applied(producers);
    int appliedCount = 0;
    struct Collector : Property::Observer
    {
        std::vector<std::vector<int>>* applied;
        int* count;
        void stateChanged(Property* p) override
        {
            const int32_t v = int32Of(p->state());
            (*applied)[v / perProducer].push_back(v % perProducer);
            ++*count;
        }
    } collector;
    collector.applied = &applied;
    collector.count = &appliedCount;

    std::vector<qel::refptr<Property>> properties;
    for (int i = 0; i < propertyCount; ++i) {
        properties.emplace_back(map->getProperty(("/Stress/" + std::to_string(i)).c_str()));
        properties.back()->assignState(int32State(StateType::Integer, 0), false);
        properties.back()->addObserver(&collector);
    }
    // Joining an observer tells it the current value; start counting now.
    applied.assign(producers, {});
    appliedCount = 0;

    std::atomic<uint64_t> retries{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < perProducer; ++i) {
                const State change = int32State(StateType::Integer, p * perProducer + i);
                Property* target = properties[size_t((i + p) % propertyCount)].get();
                // A full ring drops the change; retrying keeps "exactly once".
                while (!map->tryRecord(IdleStateMap::Set, target, change)) {
                    retries.fetch_add(1, std::memory_order_relaxed);
                    std::this_thread::yield();
                }
            }
        });
    }
    // Every change once, however long a busy machine takes to record them.
    const auto deadline = std::chrono::steady_clock::now() + 10 * varnel::test::kHandOverLimit;
    while (appliedCount < producers * perProducer && std::chrono::steady_clock::now() < deadline)
        map->processIdle();
    EXPECT_EQ(appliedCount, producers * perProducer);
    for (auto& t : threads)
        t.join();
    map->processIdle();

    EXPECT_EQ(appliedCount, producers * perProducer);
    for (int p = 0; p < producers; ++p) {
        ASSERT_EQ(applied[p].size(), size_t(perProducer)) << "producer " << p;
        for (int i = 0; i < perProducer; ++i)
            ASSERT_EQ(applied[p][i], i) << "producer " << p;
    }
    EXPECT_EQ(map->droppedChanges(), retries.load());
    for (auto& property : properties)
        property->removeObserver(&collector);
}

// Producers record a change and then drop the last reference to the property
// while the owner drains at the same time: the drain must neither touch a
// freed property nor bring a dying one back.
TEST(IdleStateMapStressTest, PropertiesDyingOnProducersDuringTheDrain)
{
    constexpr int count = 3000;
    qel::refptr<TestFactory> factory(new TestFactory);
    qel::refptr<IdleStateMap> map(new IdleStateMap(factory.get()));

    std::vector<qel::refptr<Property>> handed;
    for (int i = 0; i < count; ++i) {
        handed.emplace_back(map->getProperty(("/Dying/" + std::to_string(i)).c_str()));
        handed.back()->assignState(int32State(StateType::Integer, 0), false);
    }
    std::atomic<bool> done{false};
    std::thread producer([&] {
        const State change = int32State(StateType::Integer, 1);
        for (auto& property : handed) {
            while (!map->tryRecord(IdleStateMap::Set, property.get(), change))
                std::this_thread::yield();
            property.reset(); // the last reference: dies on this thread
        }
        done.store(true);
    });
    while (!done.load())
        map->processIdle();
    producer.join();
    map->processIdle();
    for (int i = 0; i < count; ++i)
        ASSERT_FALSE(map->hasProperty(("/Dying/" + std::to_string(i)).c_str())) << i;
}

} // namespace
