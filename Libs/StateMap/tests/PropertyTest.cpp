/*
 * Exercises Property and its State values through a map that records what it publishes and
 * observers that write what they hear into one shared log. A test brings a property to a known
 * state, clears the log or the posts, makes one change and compares the whole record, so order and
 * silence are checked as well as content. Translators, filters, remote filter counts, lifetimes
 * and observer order are covered this way. The last tests look at State alone: equality, shared
 * buffers and the reference count across threads.
 */
#include "StateMapTestUtil.h"

#include "StateMap/StateDeSerializer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <thread>
#include <utility>

using namespace varnel::test;

namespace {

// Gives each test a fresh log, factory and map. Members are destroyed in reverse order, so the log
// that the factory points at outlives both the factory and the map.
class PropertyTest : public ::testing::Test
{
protected:
    EventLog log;
    qel::refptr<TestFactory> factory{new TestFactory(&log)};
    qel::refptr<RecordingMap> map{new RecordingMap(factory.get())};

    // A property lives only as long as something refers to it, so a test has to keep the returned
    // pointer while it works with the property.
    qel::refptr<Property> prop(const char* path = "/Client/Gain") { return map->getProperty(path); }
};

TEST_F(PropertyTest, NotificationOrderFollowsTypeChanges)
{
    auto p = prop();
    RecordingObserver a(&log, "a"), b(&log, "b");
    p->addObserver(&a);
    p->addObserver(&a); // once only
    p->addObserver(&b);
    EXPECT_TRUE(log.empty()) << "an empty property tells a new observer nothing";

    // The steps depend on each other: each starts from the type the one before left behind. Type 9
    // has a translator and type 16 has none, so the last step reports null and ends without the
    // translator's own entry.
    struct Step { const char* what; State state; std::vector<std::string> heard; };
    const Step steps[] = {
        {"first set of a new type", int32State(9, 1),
         {"aT(t)", "bT(t)", "aS:/Client/Gain", "bS:/Client/Gain", "translator"}},
        {"same type again", int32State(9, 2), {"aS:/Client/Gain", "bS:/Client/Gain", "translator"}},
        {"type without translator", int32State(16, 2),
         {"aT(null)", "bT(null)", "aS:/Client/Gain", "bS:/Client/Gain"}},
    };
    for (const Step& s : steps) {
        // Clearing here limits each expected list to what this one step caused.
        log.clear();
        EXPECT_TRUE(p->setState(s.state, true)) << s.what;
        EXPECT_EQ(log, s.heard) << s.what;
        EXPECT_EQ(p->state(), s.state) << s.what;
    }
}

TEST_F(PropertyTest, AssignWithoutNotifyTellsOnlyTranslatorChanges)
{
    auto p = prop();
    p->setState(int32State(9, 1), true);
    RecordingObserver a(&log, "a");
    log.clear();
    // The property already has a value, so adding the observer reports the translator first and
    // then the state, in the order a change would.
    p->addObserver(&a);
    EXPECT_EQ(log, (EventLog{"aT(t)", "aS:/Client/Gain"})) << "a late observer hears the value at once";

    log.clear();
    map->posts.clear();
    // The type stays 9, so the translator stays too and nothing is told, although the value
    // changes from 1 to 5.
    p->assignState(int32State(9, 5), false);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(int32Of(p->state()), 5);

    // The type goes from 9 to 7, so observers hear of the new translator even with notification
    // off, but not of the state.
    p->assignState(int32State(7, 5), false);
    EXPECT_EQ(log, (EventLog{"aT(t)"}));
    EXPECT_TRUE(map->posts.empty()) << "assignState publishes nothing";
}

TEST_F(PropertyTest, FiltersVetoAndPass)
{
    // The field asked is the number of times the filter must be consulted. A modification that
    // passes is asked about once as an edit and once more as the value to be stored, which gives
    // 2.
    struct Case { const char* what; bool typed; bool vetoStore, vetoModify; bool modify; bool passes; int asked; };
    const Case cases[] = {
        {"store vetoed", true, true, false, false, false, 1},
        {"store passes", true, false, true, false, true, 1},
        {"modify vetoed", true, false, true, true, false, 1},
        {"modify passes", true, true, false, true, false /*then the store is vetoed*/, 2},
        {"no translator: filter not asked", false, true, true, false, true, 0},
    };
    for (const Case& c : cases) {
        // The case's description serves as the path, so each case works on a property of its own.
        auto p = prop(c.what);
        if (c.typed)
            p->setState(int32State(9, 10), false);
        else
            p->setState(int32State(16, 10), false);
        qel::refptr<VetoFilter> f(new VetoFilter(c.vetoStore, c.vetoModify));
        p->addFilter(f.get());
        // Adding a filter publishes a filter count, so the posts are cleared after it. What
        // remains comes from the attempt below.
        map->posts.clear();
        const State before = p->state();
        // The property holds 10 and the store tries 11, so a veto that failed to hold would leave
        // a different state.
        const bool ok = c.modify ? p->modifyState(int32State(StateType::IntegerMod, 5), false)
                                 : p->setState(int32State(before._type, 11), false);
        EXPECT_EQ(ok, c.passes) << c.what;
        EXPECT_EQ(f->asked, c.asked) << c.what;
        if (!c.passes) {
            EXPECT_EQ(p->state(), before) << c.what;
            // The entry is read right after this, so the test has to stop when there is none.
            ASSERT_EQ(map->posts.size(), 1u) << c.what;
            EXPECT_EQ(map->posts[0].type, StateChannel::Report) << c.what;
            EXPECT_EQ(map->posts[0].state, before) << "a veto publishes the unchanged State: " << c.what;
        }
        f->detach();
    }
}

TEST_F(PropertyTest, FilterCountsTravelAsModifications)
{
    auto p = prop();
    qel::refptr<VetoFilter> f(new VetoFilter(false, false));
    p->addFilter(f.get());
    EXPECT_EQ(p->localFilterCount(), 1);
    EXPECT_EQ(f->property(), p.get());
    EXPECT_TRUE(f->detach());
    // A second detach reports false and publishes nothing, which is why two posts are expected
    // below and not three.
    EXPECT_FALSE(f->detach());
    EXPECT_EQ(p->localFilterCount(), 0);
    ASSERT_EQ(map->posts.size(), 2u);
    EXPECT_EQ(map->posts[0].state, int32State(StateType::RemoteFilterCount, +1));
    EXPECT_EQ(map->posts[1].state, int32State(StateType::RemoteFilterCount, -1));
    EXPECT_FALSE(p->hasRemoteFilters()) << "our own filters never count as the peer's";

    // Only a 4001 arriving as a property modification changes the remote count.
    EXPECT_TRUE(p->modifyState(int32State(StateType::RemoteFilterCount, 1), true));
    EXPECT_TRUE(p->hasRemoteFilters());
    EXPECT_TRUE(p->state().isEmpty());
}

TEST_F(PropertyTest, ModificationWithoutTranslatorIsRefused)
{
    auto p = prop();
    p->setState(int32State(16, 3), true);
    EXPECT_FALSE(p->modifyState(int32State(StateType::IntegerMod, 1), true));
    // The same edit is tried through the map, and the value must still be 3.
    map->modifyPropertyState(p.get(), int32State(StateType::IntegerMod, 1));
    EXPECT_EQ(int32Of(p->state()), 3);
}

TEST_F(PropertyTest, ModificationGoesThroughTheTranslator)
{
    auto p = prop();
    p->setState(int32State(9, 3), true);
    // The translator applies the edit to the stored value: 3 plus 4 gives 7.
    map->modifyPropertyState(p.get(), int32State(StateType::IntegerMod, 4));
    EXPECT_EQ(int32Of(p->state()), 7);
}

TEST_F(PropertyTest, ObserversStaySilentWhileAStateFileLoads)
{
    auto p = prop();
    RecordingObserver a(&log, "a");
    p->addObserver(&a);
    qel::refptr<StateDeSerializer> loader(new StateDeSerializer);
    map->setDeserializer(loader.get());
    // Notification is requested, yet while the map has a deserializer the state is stored without
    // the observer hearing of it.
    p->setState(int32State(9, 42), true);
    EXPECT_EQ(log, (EventLog{"aT(t)"})) << "only the translator change is told";
    EXPECT_EQ(int32Of(p->state()), 42);
    map->setDeserializer(nullptr);
    log.clear();
    // With the loader gone, refreshAll tells the stored value. The translator was announced during
    // the load, so no translator change appears again.
    map->refreshAll();
    EXPECT_EQ(log, (EventLog{"aS:/Client/Gain", "translator"}));
}

TEST_F(PropertyTest, ObserverKeepsItsPropertiesAlive)
{
    // Allocated by hand because the moment of its deletion is what the test is about.
    auto* obs = new RecordingObserver(&log);
    qel::weakptr<Property> weak;
    {
        auto p = prop("/Client/Kept");
        weak = qel::weakptr<Property>(p.get());
        p->addObserver(obs);
    }
    // The test's own reference ended with the block, so the observer is what keeps the property
    // and its entry in the map.
    EXPECT_NE(weak.get(), nullptr);
    EXPECT_TRUE(map->hasProperty("/Client/Kept"));
    delete obs;
    EXPECT_EQ(weak.get(), nullptr);
    EXPECT_FALSE(map->hasProperty("/Client/Kept"));
}

TEST_F(PropertyTest, PathsOfAnyLengthKeepTheirBytes)
{
    // The lengths run from zero through one byte and a usual path to 10008 bytes, so short and
    // very long storage are both tried.
    const std::string paths[] = {"", "/", "/Client/Gain", "/Client/" + std::string(10000, 'x')};
    for (const std::string& path : paths) {
        const std::string what = "a path of " + std::to_string(path.size()) + " bytes";
        qel::weakptr<Property> weak;
        {
            auto p = prop(path.c_str());
            weak = qel::weakptr<Property>(p.get());
            EXPECT_EQ(p->path(), path) << what;
            // Reading the byte just past the length checks the terminator that C string callers
            // rely on.
            EXPECT_EQ(p->path().c_str()[path.size()], '\0') << what;
            EXPECT_EQ(std::string(p->path()), path) << what;
            EXPECT_EQ(p->path() + "/Child", path + "/Child") << what;
            EXPECT_EQ(prop(path.c_str()).get(), p.get()) << "one property per path: " << what;
            EXPECT_TRUE(map->hasProperty(path.c_str())) << what;

            // An observer keeps its property alive, so it is declared inside the block and goes
            // before the weak pointer is checked.
            RecordingObserver a(&log, "a");
            p->addObserver(&a);
            log.clear();
            p->setState(int32State(9, 1), true);
            EXPECT_EQ(log, (EventLog{"aT(t)", "aS:" + path, "translator"})) << what;
        }
        EXPECT_EQ(weak.get(), nullptr) << what;
        EXPECT_FALSE(map->hasProperty(path.c_str())) << "the entry goes with its property: " << what;
    }
}

/// Adds `late` to the property it first hears about.
class AddingObserver : public RecordingObserver
{
public:
    AddingObserver(EventLog* log, std::string name, Property::Observer* late)
        : RecordingObserver(log, std::move(name)), m_late(late) {}
    void stateChanged(Property* p) override
    {
        // Logged first, so this observer's entry stands before that of the one it adds.
        RecordingObserver::stateChanged(p);
        // The pointer is emptied before addObserver runs, so a later change adds nothing.
        if (m_late)
            p->addObserver(std::exchange(m_late, nullptr), false);
    }

private:
    Property::Observer* m_late;
};

TEST_F(PropertyTest, ObserversAreToldInTheOrderTheyCame)
{
    auto p = prop();
    p->setState(int32State(9, 1), false);
    RecordingObserver b(&log, "b"), c(&log, "c"), d(&log, "d"), e(&log, "e"), f(&log, "f"), g(&log, "g");
    // The first observer brings the second while it is told: heard in the same walk.
    AddingObserver a(&log, "a", &b);
    p->addObserver(&a, false);
    log.clear();
    p->setState(int32State(9, 2), true);
    EXPECT_EQ(log, (EventLog{"aS:/Client/Gain", "bS:/Client/Gain", "translator"}));

    // The list is now a, b, c, d, e, f, g. Taking out a and e and adding a again gives b, c, d, f,
    // g, a: a returning observer goes to the end and does not get its old place back.
    for (RecordingObserver* o : {&c, &d, &e, &f, &g})
        p->addObserver(o, false);
    p->removeObserver(&a);
    p->removeObserver(&e);
    p->removeObserver(&e); // no longer there: nothing changes
    p->addObserver(&a, false);
    log.clear();
    p->setState(int32State(9, 3), true);
    EXPECT_EQ(log, (EventLog{"bS:/Client/Gain", "cS:/Client/Gain", "dS:/Client/Gain", "fS:/Client/Gain",
                             "gS:/Client/Gain", "aS:/Client/Gain", "translator"}));

    // The element type is spelled out because an AddingObserver pointer and RecordingObserver
    // pointers do not deduce to one common type.
    for (Property::Observer* o : std::initializer_list<Property::Observer*>{&a, &b, &c, &d, &f, &g})
        p->removeObserver(o);
    p->addObserver(&e, false);
    log.clear();
    p->setState(int32State(9, 4), true);
    EXPECT_EQ(log, (EventLog{"eS:/Client/Gain", "translator"}));
}

// A long list of observers keeps their order through any mix of leaving
// ones (the first, the last, one in the middle) and new ones, however much
// of the array lies empty at its front; a walk by index from the first
// hears the ones that stay, in order, and an observer that leaves during the
// walk lets the walk go on with the one that came after it.
TEST_F(PropertyTest, ManyObserversKeepTheirOrderAsTheyLeaveFromEitherEndOrTheMiddle)
{
    auto p = prop();
    p->setState(int32State(9, 1), false);
    // Records its number when told. If leaveFrom is set, it removes itself in the middle of the
    // walk, once, because the pointer is cleared by the exchange.
    struct Counted : Property::Observer
    {
        std::vector<int>* heard = nullptr;
        int id = 0;
        Property* leaveFrom = nullptr;
        void stateChanged(Property*) override
        {
            heard->push_back(id);
            if (Property* from = std::exchange(leaveFrom, nullptr))
                from->removeObserver(this);
        }
    };
    std::vector<int> heard;
    // Sized once and never resized, because the property keeps the addresses of these elements.
    std::vector<Counted> observers(400);
    for (size_t i = 0; i < observers.size(); ++i) {
        observers[i].heard = &heard;
        observers[i].id = int(i);
    }
    // Holds the numbers in the order the property should tell them. add and remove change both
    // sides together.
    std::vector<int> model;
    const auto add = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            p->addObserver(&observers[size_t(i)], false);
            model.push_back(i);
        }
    };
    const auto remove = [&](int id) {
        p->removeObserver(&observers[size_t(id)]);
        model.erase(std::find(model.begin(), model.end(), id));
    };
    const auto told = [&](const char* when) {
        heard.clear();
        // Adds one to the current value, so each call stores a state that differs from the last.
        p->setState(int32State(9, int32Of(p->state()) + 1), true);
        EXPECT_EQ(heard, model) << when;
    };
    add(0, 100);
    // Leaves only 98 and 99, with the space of 98 others free in front of them.
    for (int id = 0; id < 98; ++id)
        remove(id);
    told("the first 98 gone from the front");
    // Enough new ones that the list moves to the array's empty front, then
    // that the array grows.
    add(100, 300);
    told("200 more");
    // Numbers 98 to 249 remain after this, 152 in all, and the four taken from the middle bring
    // them to 148.
    for (int id = 299; id >= 250; --id)
        remove(id);
    for (const int id : {150, 99, 198, 120})
        remove(id);
    told("the last 50 gone from the back, and some from the middle");
    add(300, 310);
    told("10 more");
    // One that leaves while it is told: the next one is heard after it.
    observers[170].leaveFrom = p.get();
    heard.clear();
    p->setState(int32State(9, int32Of(p->state()) + 1), true);
    // Copied before 170 leaves the model, because 170 itself is still heard in this walk. The
    // expected list goes from 170 straight to 172.
    std::vector<int> walked = model;
    model.erase(std::find(model.begin(), model.end(), 170));
    // The walk is by index: the one after it takes its index and is not
    // heard in this walk; the rest are.
    walked.erase(std::find(walked.begin(), walked.end(), 170) + 1);
    EXPECT_EQ(heard, walked);
    // The next change reaches 171 again, which shows that it was passed over once and not lost
    // from the list.
    told("after it left");
    // Walks a copy, since remove erases from the model and would invalidate the loop's iterators.
    for (const int id : std::vector<int>(model))
        remove(id);
    told("all gone");
    add(0, 5);
    told("an emptied list filled again");
    for (const int id : std::vector<int>(model))
        remove(id);
}

TEST(StateTest, EqualityAndSharing)
{
    const char a[] = {1, 2, 3}, b[] = {1, 2, 4};
    EXPECT_EQ(State(7, 0), State(7, 0));
    EXPECT_NE(State(7, 0), State(8, 0));
    // Equality takes in type, size and bytes: one changed byte, or the same bytes cut to two,
    // makes the states differ.
    EXPECT_EQ(State(9, 3, a), State(9, 3, a));
    EXPECT_NE(State(9, 3, a), State(9, 3, b));
    EXPECT_NE(State(9, 3, a), State(9, 2, a));
    EXPECT_EQ(State(), State(-1, 0));

    State original(9, 3, a);
    State copy = original;
    EXPECT_EQ(copy.data(), original.data()) << "copies share bytes";
    State deep = original.deepCopy();
    EXPECT_NE(deep.data(), original.data());
    // Writing to the deep copy must leave the original's first byte at 1, which a buffer still
    // shared would not.
    deep.mutableData()[0] = 9;
    EXPECT_EQ(original.data()[0], 1);
}

TEST(StateTest, BufferIsZeroFilledAlignedAndCounted)
{
    State s(9, 40);
    // Alignment for the widest standard type lets any ordinary number be placed at the start of
    // the buffer.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(s.data()) % alignof(std::max_align_t), 0u);
    EXPECT_TRUE(std::all_of(s.data(), s.data() + 40, [](char c) { return c == 0; }));
    EXPECT_EQ(s._data.use_count(), 1);
    {
        State copy = s;
        // The copy raises the count to 2, and the move hands that share on, leaving it at 2. Both
        // objects end with the block, so the count returns to 1.
        State moved = std::move(copy);
        EXPECT_EQ(s._data.use_count(), 2) << "a move takes over, it does not count";
    }
    EXPECT_EQ(s._data.use_count(), 1);
    EXPECT_EQ(State(9, 0).data(), nullptr) << "no buffer for no bytes";
}

// The last copy dies on another thread than the one that wrote through its
// own copy. The writer's drop and the reader's drop meet only in the count,
// so the thread sanitizer sees a race unless the release orders the write
// before the free.
TEST(StateTest, LastCopyMayDieOnAnotherThread)
{
    for (int round = 0; round < 200; ++round) {
        State* last = new State(9, 64);
        // The count is 2 from here on, since moving the copy into the thread does not change it.
        State writerCopy = *last;
        std::thread writer([copy = std::move(writerCopy)]() mutable {
            copy.mutableData()[63] = 7;
            // Gives up the share inside the thread, so the wait below can end before the thread is
            // joined.
            copy = State();
        });
        // Waits on the count and not with join, because joining first would itself order the write
        // before the delete and hide a missing release.
        while (last->_data.use_count() != 1) {}
        delete last;
        writer.join();
    }
}

} // namespace
