// A property makes its translator when first asked for: the same object on
// every later ask and across changes of value, a new one after a change of
// type; observers hear of translators as they did when every type change
// made one; filters and modifications judge by the type, made or not; two
// threads asking at once agree on one translator.

#include "StateMapTestUtil.h"

#include "StateMap/StateDeSerializer.h"
#include "StateMap/StateTranslator/ChildListTranslator.h"
#include "StateMap/StateTranslator/PingTranslator.h"

#include "qelBase/PausePoint.h"

#include "TestSupport/Gate.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace varnel::test;

namespace {

class LazyTranslatorTest : public ::testing::Test
{
protected:
    EventLog log;
    qel::refptr<LazyTestFactory> factory{new LazyTestFactory(&log)};
    qel::refptr<RecordingMap> map{new RecordingMap(factory.get())};

    qel::refptr<Property> prop(const char* path = "/Client/Gain") { return map->getProperty(path); }
};

TEST_F(LazyTranslatorTest, FirstAskMakesTheTranslatorThatStaysUntilTheTypeChanges)
{
    auto p = prop();
    p->setState(int32State(StateType::Integer, 1), true);
    EXPECT_EQ(p->madeTranslator(), nullptr) << "nobody asked yet";
    EXPECT_TRUE(p->isTyped());
    EXPECT_EQ(factory->made, 0);

    Translator* first = p->translator();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(p->madeTranslator(), first);
    EXPECT_EQ(p->translator(), first) << "the second ask gets the same one";
    p->setState(int32State(StateType::Integer, 2), true);
    p->assignState(int32State(StateType::Integer, 3), false);
    EXPECT_EQ(p->translator(), first) << "a change of value keeps it";
    EXPECT_EQ(factory->made, 1);

    qel::weakptr<Translator> old(first);
    p->setState(int32State(StateType::String, 4), true);
    EXPECT_EQ(old.lock(), nullptr) << "a change of type lets the old one go";
    EXPECT_EQ(p->madeTranslator(), nullptr);
    Translator* second = p->translator();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(factory->made, 2);
    EXPECT_EQ(factory->alive, 1);

    p->setState(int32State(16, 5), true);
    EXPECT_FALSE(p->isTyped());
    EXPECT_EQ(p->translator(), nullptr) << "a type without a translator gets none";
    EXPECT_EQ(factory->made, 2);
}

TEST_F(LazyTranslatorTest, ObserversHearOfTranslatorsAsBefore)
{
    // What observers hear, step by step, is what they heard when every type
    // change made its translator (the eager rows of PropertyTest): the
    // translator is made for them when there is somebody to tell.
    struct Step { const char* what; State state; EventLog heard; };
    auto p = prop();
    RecordingObserver a(&log, "a"), b(&log, "b");
    p->addObserver(&a);
    p->addObserver(&b);
    const Step steps[] = {
        {"first set of a new type", int32State(StateType::Integer, 1),
         {"aT(t)", "bT(t)", "aS:/Client/Gain", "bS:/Client/Gain", "translator"}},
        {"same type again", int32State(StateType::Integer, 2), {"aS:/Client/Gain", "bS:/Client/Gain", "translator"}},
        {"type without translator", int32State(16, 2), {"aT(null)", "bT(null)", "aS:/Client/Gain", "bS:/Client/Gain"}},
        {"typed again", int32State(StateType::String, 2),
         {"aT(t)", "bT(t)", "aS:/Client/Gain", "bS:/Client/Gain", "translator"}},
    };
    for (const Step& s : steps) {
        log.clear();
        EXPECT_TRUE(p->setState(s.state, true)) << s.what;
        EXPECT_EQ(log, s.heard) << s.what;
    }

    // A late observer that asks for the current value is told of the
    // translator first, made for it.
    auto q = prop("/Client/Late");
    q->setState(int32State(StateType::Integer, 7), true);
    EXPECT_EQ(q->madeTranslator(), nullptr);
    RecordingObserver late(&log, "late");
    log.clear();
    q->addObserver(&late);
    EXPECT_EQ(log, (EventLog{"lateT(t)", "lateS:/Client/Late"}));
    EXPECT_NE(q->madeTranslator(), nullptr);

    // One that does not ask hears nothing, and nothing is made for it.
    auto r = prop("/Client/Quiet");
    r->setState(int32State(StateType::Integer, 7), true);
    RecordingObserver quiet(&log, "quiet");
    log.clear();
    r->addObserver(&quiet, false);
    r->setState(int32State(StateType::Integer, 8), true);
    EXPECT_EQ(log, (EventLog{"quietS:/Client/Quiet"})) << "no translator yet: none is told of the change";
    EXPECT_EQ(r->madeTranslator(), nullptr);
}

TEST_F(LazyTranslatorTest, FiltersAndModificationsJudgeByTheType)
{
    struct Case { const char* what; int type; bool modify; bool passes; int asked; };
    const Case cases[] = {
        {"typed, not made: the store filter is asked", StateType::Integer, false, false, 1},
        {"typed, not made: the modify filter is asked", StateType::Integer, true, false, 1},
        {"untyped: no filter asked", 16, false, true, 0},
        {"untyped: a modification is refused", 16, true, false, 0},
    };
    for (const Case& c : cases) {
        auto p = prop(c.what);
        p->setState(int32State(c.type, 10), false);
        qel::refptr<VetoFilter> f(new VetoFilter(true, true));
        p->addFilter(f.get());
        const bool ok = c.modify ? p->modifyState(int32State(StateType::IntegerMod, 5), false)
                                 : p->setState(int32State(c.type, 11), false);
        EXPECT_EQ(ok, c.passes) << c.what;
        EXPECT_EQ(f->asked, c.asked) << c.what;
        f->detach();
    }

    // A modification of a typed property goes through a translator made for it.
    auto p = prop("/Client/Counter");
    p->setState(int32State(StateType::Integer, 3), true);
    ASSERT_EQ(p->madeTranslator(), nullptr);
    EXPECT_TRUE(p->modifyState(int32State(StateType::IntegerMod, 4), true));
    EXPECT_EQ(int32Of(p->state()), 7);
    EXPECT_NE(p->madeTranslator(), nullptr);
}

TEST_F(LazyTranslatorTest, ALoadAndItsRefreshMakeNoTranslator)
{
    // As a node's states: typed by their initial value before anybody
    // observes them, then given the loaded value.
    auto p = map->createProperty("/Client/Gain", int32State(StateType::Integer, 0), true);
    RecordingObserver a(&log, "a");
    p->addObserver(&a, false);
    qel::refptr<StateDeSerializer> loader(new StateDeSerializer);
    map->setDeserializer(loader.get());
    p->setState(int32State(StateType::Integer, 42), true);
    map->setDeserializer(nullptr);
    log.clear();
    map->refreshAll();
    EXPECT_EQ(log, (EventLog{"aS:/Client/Gain"}));
    EXPECT_EQ(factory->made, 0);
}

TEST(LazyTranslatorFactoryTest, TheFactorysAnswersAgreeWithWhatItMakes)
{
    // For every type number: a translator exactly where making() says one is
    // made, made at once where it says so, and a controller face exactly
    // where hasControllerFace() says.
    qel::refptr<TranslatorFactory> factory(new TranslatorFactory);
    qel::refptr<StateMap> map(new StateMap(factory.get()));
    for (int type = -1; type <= 40; ++type) {
        SCOPED_TRACE("type " + std::to_string(type));
        auto p = map->getProperty(("/t/" + std::to_string(type)).c_str());
        p->assignState(State(type, 0), false);
        const TranslatorFactory::Making making = factory->making(type);
        EXPECT_EQ(p->madeTranslator() != nullptr, making == TranslatorFactory::Making::AtTypeChange);
        qel::refptr<Translator> made(factory->createTranslator(p.get()));
        EXPECT_EQ(made != nullptr, making != TranslatorFactory::Making::Never);
        EXPECT_EQ(p->isTyped(), made != nullptr);
        EXPECT_EQ(made && made->controllerFace(), TranslatorFactory::hasControllerFace(type));
        if (factory->translatorResets(type)) {
            EXPECT_NE(made, nullptr);
        }
    }
    // The ones made at once, and why: a child list's keeps a cache of names,
    // a ping's rewrites the time it carries on every change.
    EXPECT_EQ(factory->making(StateType::ChildList), TranslatorFactory::Making::AtTypeChange);
    EXPECT_EQ(factory->making(StateType::Ping), TranslatorFactory::Making::AtTypeChange);
}

/// Holds the first thread that made a translator before it offers it, until
/// the test lets it go.
struct HeldFirstMaker
{
    std::mutex lock;
    std::condition_variable changed;
    bool holding = false;
    bool release = false;
    std::atomic<bool> taken{false};
};
HeldFirstMaker* g_held = nullptr;

void holdFirstMaker(PropertyPausePoint, const void*)
{
    if (g_held->taken.exchange(true))
        return;
    std::unique_lock<std::mutex> guard(g_held->lock);
    g_held->holding = true;
    g_held->changed.notify_all();
    EXPECT_TRUE(varnel::test::waitAtHandOver(g_held->changed, guard, [] { return g_held->release; }))
        << "the maker was never let go";
}

TEST_F(LazyTranslatorTest, TwoThreadsAskingAtOnceAgreeOnOneTranslator)
{
    // The other thread makes its translator first and is held before it
    // offers it; this thread makes and offers its own; the other one then
    // finds this one's in place, takes it and lets its own go.
    auto p = prop();
    p->setState(int32State(StateType::Integer, 1), true);
    HeldFirstMaker held;
    g_held = &held;
    qel::PauseHook<PropertyPausePoint>::set(holdFirstMaker);
    Translator* theirs = nullptr;
    std::thread other([&] { theirs = p->translator(); });
    {
        std::unique_lock<std::mutex> guard(held.lock);
        EXPECT_TRUE(varnel::test::waitAtHandOver(held.changed, guard, [&] { return held.holding; }))
            << "the other thread never made its translator";
    }
    Translator* mine = p->translator();
    {
        std::lock_guard<std::mutex> guard(held.lock);
        held.release = true;
    }
    held.changed.notify_all();
    other.join();
    qel::PauseHook<PropertyPausePoint>::set(nullptr);
    g_held = nullptr;

    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(theirs, mine);
    EXPECT_EQ(p->madeTranslator(), mine);
    EXPECT_EQ(factory->made, 2);
    EXPECT_EQ(factory->alive, 1) << "the loser's translator is gone";
}

} // namespace
