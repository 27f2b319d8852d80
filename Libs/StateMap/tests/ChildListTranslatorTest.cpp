#include "ChildListTest.h"

#include "StateMap/IdleStateMap.h"
#include "StateMap/LoadProgress.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <utility>

using namespace varnel::test;

namespace {

class ChildListTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        list = map->property("/Client/children");
        list->setState(ChildListTranslator::createInitialState(), true);
        translator = qobject_cast<ChildListTranslator*>(list->translator());
        ASSERT_NE(translator, nullptr);
    }
    QStringList names() const { return translator->children(); }

    qel::refptr<TranslatorFactory> factory{new TranslatorFactory};
    qel::refptr<DeferringMap> map{new DeferringMap(factory.get())};
    qel::refptr<Property> list;
    ChildListTranslator* translator = nullptr;
};

std::string hex(const State& s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < s._size; ++i) {
        const auto b = static_cast<unsigned char>(s.data()[i]);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

} // namespace

TEST_F(ChildListTest, EmptyListAndOneAdditionHaveTheLayoutsBytes)
{
    EXPECT_EQ(hex(list->state()), "00000000");

    translator->addChild("Master", "Strip");
    // count 1; nameLength 7 "Master\0"; typeLength 6 "Strip\0": 4 + 4 + 7 + 4 + 6.
    EXPECT_EQ(list->state()._size, 25);
    EXPECT_EQ(hex(list->state()), "01000000"
                                  "07000000" "4d617374657200"
                                  "06000000" "537472697000");
    EXPECT_STREQ(translator->childAt(0), "Master");
    EXPECT_STREQ(translator->childTypeAt(0), "Strip");
    EXPECT_EQ(translator->childAt(1), nullptr);
    EXPECT_EQ(translator->childTypeAt(-1), nullptr);
    EXPECT_TRUE(translator->hasChild("Master"));
    EXPECT_FALSE(translator->hasChild("master"));

    translator->addChild("Gain", nullptr);
    EXPECT_EQ(translator->numChildren(), 2);
    EXPECT_STREQ(translator->childTypeAt(1), ""); // typeLength 0, not null
    EXPECT_EQ(list->state(), childList({{"Master", "Strip"}, {"Gain", nullptr}}));
    EXPECT_EQ(translator->children(), (QStringList{"Master", "Gain"}));

    // The QML face.
    QObject* qml = translator;
    EXPECT_EQ(qml->property("numChildren").toInt(), 2);
    EXPECT_EQ(qml->property("numEntries").toInt(), 2);
    EXPECT_EQ(qml->property("children").toStringList(), (QStringList{"Master", "Gain"}));
    EXPECT_EQ(qml->property("entries").toStringList(), (QStringList{"Master", "Gain"}));
    EXPECT_TRUE(QMetaObject::invokeMethod(qml, "removeChild", Q_ARG(QString, "Master")));
    EXPECT_EQ(translator->children(), (QStringList{"Gain"}));
}

TEST_F(ChildListTest, SizeZeroReadsAsEmptyAndGrowsFromTheInitialList)
{
    list->setState(State(StateType::ChildList, 0), true);
    EXPECT_EQ(translator->numChildren(), 0);
    EXPECT_EQ(translator->childAt(0), nullptr);
    translator->addChild("A", "Node");
    EXPECT_EQ(list->state(), childList({{"A", "Node"}}));
}

TEST_F(ChildListTest, RemovalsByIndex)
{
    list->setState(childList({{"a", nullptr}, {"b", "Node"}, {"c", nullptr}}), true);
    QSignalSpy removed(translator, &ChildListTranslator::childRemoved);
    QSignalSpy count(translator, &ChildListTranslator::numChildrenChanged);

    translator->removeChildAt(3);
    translator->removeChildAt(-1);
    translator->removeChild("zzz");
    EXPECT_EQ(removed.count(), 0);
    EXPECT_EQ(count.count(), 0);
    EXPECT_EQ(names(), (QStringList{"a", "b", "c"}));

    translator->removeChildAt(1);
    EXPECT_EQ(list->state(), childList({{"a", nullptr}, {"c", nullptr}}));
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed.at(0).at(0).toString(), "b");
    // Once on submission, once when the new list is stored.
    EXPECT_EQ(count.count(), 2);

    translator->removeChild(QString("c"));
    EXPECT_EQ(names(), (QStringList{"a"}));
}

TEST_F(ChildListTest, ModifyStateLeavesTheCurrentBufferAlone)
{
    const State before = childList({{"a", nullptr}, {"b", nullptr}});
    const State snapshot = before.deepCopy();
    struct Case { const char* what; State mod; QStringList expected; };
    const Case cases[] = {
        {"add", ChildListTranslator::addModification("c", "T"), {"a", "b", "c"}},
        {"remove by name", ChildListTranslator::removeModification(0, "a"), {"b"}},
        {"remove by bare index", [] { State m(1034, 4); qel::le::store<int32_t>(m.mutableData(), 1); return m; }(), {"a"}},
        {"remove several", ChildListTranslator::removeModification({{1, "b", 1}, {0, "a", 1}}), {}},
        {"remove one of several twice", ChildListTranslator::removeModification({{0, "a", 1}, {0, "a", 1}}), {"b"}},
        {"several with a malformed record",
         [] {
             State m = ChildListTranslator::removeModification({{1, "b", 1}, {0, "a", 1}});
             qel::le::store<int32_t>(m.mutableData() + 4 + 4 + 2 + 4, 99); // the second name's length
             return m;
         }(),
         {"a", "b"}},
        {"unknown code", State(1035, 4), {"a", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const State next = translator->modifyState(before, c.mod);
        EXPECT_EQ(ChildListTranslator::namesOf(next), c.expected);
        EXPECT_EQ(before, snapshot);
    }
    EXPECT_EQ(translator->modifyState(before, State(1035, 4)).data(), before.data());
}

// Several removals computed from one list, applied later (as from another
// thread through the idle pass): each takes the entry it named.
TEST_F(ChildListTest, DeferredRemovalsNeverTakeTheWrongEntry)
{
    list->setState(childList({{"a", nullptr}, {"b", nullptr}, {"c", nullptr}, {"d", nullptr}}), true);
    map->defer = true;
    translator->removeChildAt(1); // b
    translator->removeChildAt(2); // c: index 2 holds d once b is gone
    EXPECT_EQ(map->pending(), 2u);
    map->flush();
    EXPECT_EQ(names(), (QStringList{"a", "d"}));

    // A removal computed before the owner removed an earlier entry.
    list->setState(childList({{"a", nullptr}, {"b", nullptr}, {"c", nullptr}}), true);
    map->defer = true;
    translator->removeChildAt(2); // c
    map->defer = false;
    translator->removeChildAt(0); // a, applied at once
    map->flush();
    EXPECT_EQ(names(), (QStringList{"b"}));

    // A name already gone is not replaced by whatever sits at its index.
    list->setState(childList({{"a", nullptr}, {"b", nullptr}}), true);
    map->defer = true;
    translator->removeChildAt(1);
    translator->removeChildAt(1);
    map->flush();
    EXPECT_EQ(names(), (QStringList{"a"}));
    map->defer = false;
}

TEST_F(ChildListTest, RemovalByNameTakesEveryEntryOfThatNameOnly)
{
    list->setState(childList({{"x", "1"}, {"a", nullptr}, {"x", "2"}, {"b", nullptr}, {"x", "3"}}), true);
    map->defer = true;
    translator->removeChild("x");
    map->flush();
    map->defer = false;
    EXPECT_EQ(list->state(), childList({{"a", nullptr}, {"b", nullptr}}));
}

// A node losing many children changes its list once, not once per child
// (each change copies the whole list); computed from one list and applied
// after the owner removed an earlier entry, each record still takes its own.
TEST_F(ChildListTest, SeveralNamesLeaveInOneChange)
{
    struct Stores : Property::Filter
    {
        bool filter(int kind, const State&) override
        {
            count += kind == Store;
            return true;
        }
        int count = 0;
    };
    qel::refptr<Stores> stores(new Stores);
    list->addFilter(stores.get());
    list->setState(childList({{"x", "1"}, {"a", nullptr}, {"x", "2"}, {"b", nullptr}, {"c", nullptr}, {"x", "3"}}),
                   true);
    stores->count = 0;
    QSignalSpy removed(translator, &ChildListTranslator::childRemoved);
    translator->removeChildren({"x", "b", "not there"});
    EXPECT_EQ(stores->count, 1);
    EXPECT_EQ(list->state(), childList({{"a", nullptr}, {"c", nullptr}}));
    EXPECT_EQ(removed.count(), 4);

    list->setState(childList({{"a", nullptr}, {"b", nullptr}, {"c", nullptr}, {"d", nullptr}}), true);
    map->defer = true;
    translator->removeChildren({"b", "d"});
    map->defer = false;
    translator->removeChildAt(0); // a, applied at once: b and d move down
    map->flush();
    EXPECT_EQ(names(), (QStringList{"c"}));
    list->removeFilter(stores.get());
}

TEST_F(ChildListTest, RemovalFromAnotherThreadWhileTheOwnerEdits)
{
    list->setState(childList({{"a", nullptr}, {"b", nullptr}, {"c", nullptr}, {"d", nullptr}}), true);
    map->defer = true;
    std::thread other([this] {
        translator->removeChild("c");
        translator->removeChildAt(3); // d
    });
    other.join();
    map->defer = false;
    translator->removeChildAt(0); // a, on the owner thread before the idle pass
    translator->addChild("e", nullptr);
    map->flush();
    EXPECT_EQ(names(), (QStringList{"b", "e"}));
}

// The same through the idle map: the removals wait for the owner's idle pass
// while the owner removes an entry before them, and the factory hears each
// removal on the owner thread.
TEST(ChildListIdleTest, RemovalsFromAnotherThreadTakeTheEntriesTheyNamed)
{
    qel::refptr<TranslatorFactory> translators(new TranslatorFactory);
    qel::refptr<IdleStateMap> map(new IdleStateMap(translators.get()));
    qel::refptr<Property> list = map->property("/Mixer/children");
    list->setState(childList({{"a", nullptr}, {"b", nullptr}, {"c", nullptr}, {"d", nullptr}}), true);
    auto* translator = qobject_cast<ChildListTranslator*>(list->translator());
    ASSERT_NE(translator, nullptr);
    qel::refptr<LoggingFactory> factory(new LoggingFactory(list.get()));

    std::thread other([translator] {
        translator->removeChildAt(1); // b
        translator->removeChild("c");
    });
    other.join();
    EXPECT_EQ(translator->children(), (QStringList{"a", "b", "c", "d"}));

    translator->removeChildAt(0); // a, at once on the owner thread
    map->processIdle();
    EXPECT_EQ(translator->children(), (QStringList{"d"}));
    EXPECT_EQ(factory->log, (std::vector<std::string>{"destroy:a", "destroy:b", "destroy:c"}));
}

TEST_F(ChildListTest, MalformedListsAndModificationsAreRefusedWithAWarning)
{
    auto raw = [](std::vector<int32_t> words, const char* tail = "", int tailLength = 0) {
        std::string bytes;
        for (int32_t w : words) {
            char b[4];
            qel::le::store<int32_t>(b, w);
            bytes.append(b, 4);
        }
        bytes.append(tail, size_t(tailLength));
        return State(StateType::ChildList, int32_t(bytes.size()), bytes.data());
    };
    struct Case { const char* what; State state; };
    const Case cases[] = {
        {"count without entries", raw({3})},
        {"negative count", raw({-1})},
        {"name runs past the end", raw({1, 100}, "ab\0", 3)},
        {"name without NUL", raw({1, 2}, "ab\0\0\0\0", 6)},
        {"trailing bytes", [] {
             State s = childList({{"a", nullptr}});
             State longer(StateType::ChildList, s._size + 3);
             std::memcpy(longer.mutableData(), s.data(), size_t(s._size));
             return longer;
         }()},
        {"too short", State(StateType::ChildList, 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ChildListTranslator::Entry> entries;
        EXPECT_FALSE(ChildListTranslator::parseEntries(c.state, entries));
        MessageCapture capture;
        list->assignState(c.state, false);
        EXPECT_EQ(translator->numChildren(), 0);
        EXPECT_EQ(translator->childAt(0), nullptr);
        translator->addChild("new", nullptr); // refused: the list stays as it was
        EXPECT_EQ(list->state(), c.state);
        EXPECT_FALSE(capture.warnings().isEmpty());
    }

    list->setState(childList({{"a", nullptr}}), true);
    const State good = list->state();
    State badAdd = ChildListTranslator::addModification("b", nullptr);
    qel::le::store<int32_t>(badAdd.mutableData(), 50); // nameLength past the payload
    State badRemove = ChildListTranslator::removeModification(0, "a");
    badRemove.mutableData()[badRemove._size - 1] = 'x'; // name without NUL
    for (const State& mod : {badAdd, badRemove, State(1034, 2)}) {
        MessageCapture capture;
        list->modifyState(mod, true);
        EXPECT_EQ(list->state(), good);
        EXPECT_EQ(capture.warnings().size(), 1);
    }
}

// ------------------------------------------------------------ ChildFactory

TEST_F(ChildListTest, FactoryDestroysLeaversThenCreatesNewcomers)
{
    list->setState(childList({{"b", nullptr}, {"c", nullptr}}), true);
    qel::refptr<LoggingFactory> factory(new LoggingFactory(list.get()));
    list->setState(childList({{"a", "Node"}, {"b", nullptr}}), true);
    EXPECT_EQ(factory->log, (std::vector<std::string>{"destroy:c", "create:a:Node"}));
    // Both already see the new list.
    EXPECT_EQ(factory->listsSeen, (QStringList{"a,b", "a,b"}));
    EXPECT_EQ(names(), (QStringList{"a", "b"}));

    // Edits through the translator are seen as stored lists, at once.
    factory->log.clear();
    translator->addChild("z", nullptr);
    EXPECT_EQ(factory->log, (std::vector<std::string>{"create:z:"}));
    translator->removeChild("a");
    EXPECT_EQ(factory->log, (std::vector<std::string>{"create:z:", "destroy:a"}));

    factory->log.clear();
    factory->removeFromProperty();
    translator->addChild("y", nullptr);
    EXPECT_TRUE(factory->log.empty());
}

TEST_F(ChildListTest, AppendedNamesAreCreatedUnlessTheListHadThemAlready)
{
    list->setState(childList({{"a", "Node"}, {"b", nullptr}}), true);
    qel::refptr<LoggingFactory> factory(new LoggingFactory(list.get()));
    // The old list followed by new entries: one of them a name it had.
    list->setState(childList({{"a", "Node"}, {"b", nullptr}, {"c", "Clip"}, {"a", "Node"}, {"d", nullptr}}), true);
    EXPECT_EQ(factory->log, (std::vector<std::string>{"create:c:Clip", "create:d:"}));
    EXPECT_EQ(factory->listsSeen, (QStringList{"a,b,c,a,d", "a,b,c,a,d"}));
}

// Inside a load the factory makes a long list's children one load step
// each, in which the window's events may run, whether the list grows or
// changes (names replaced, others put before the old ones); a load that is
// to stop makes no more of them.
TEST_F(ChildListTest, EachChildMadeInsideALoadIsAStepAndALoadThatStopsMakesNoMore)
{
    struct Steps : LoadProgress
    {
        void progress(float, const QString&) override { ++heard; }
        bool stopped() const override { return stopAfter > 0 && heard >= stopAfter; }
        int heard = 0;
        int stopAfter = 0;
    };
    const struct
    {
        const char* what;
        State after;
        /// The names the list gains, in its order.
        std::vector<std::string> made;
    } rows[] = {
        {"a list that grows", childList({{"a", "N"}, {"b", "N"}, {"c", "N"}, {"d", "N"}, {"e", "N"}, {"f", "N"}}),
         {"c", "d", "e", "f"}},
        {"a list that changes", childList({{"x", "N"}, {"a", "N"}, {"c", "N"}, {"d", "N"}, {"e", "N"}, {"f", "N"}}),
         {"x", "c", "d", "e", "f"}},
    };
    for (const auto& row : rows)
        for (const int stopAfter : {0, 2}) {
            SCOPED_TRACE(std::string(row.what) + (stopAfter ? ", a load that stops after two" : ""));
            list->setState(childList({{"a", "N"}, {"b", "N"}}), true);
            qel::refptr<LoggingFactory> factory(new LoggingFactory(list.get()));
            Steps steps;
            steps.stopAfter = stopAfter;
            {
                const StateMap::LoadProgressScope scope(map.get(), &steps);
                list->setState(row.after, true);
            }
            factory->removeFromProperty();
            std::vector<std::string> made;
            for (const std::string& call : factory->log)
                if (call.rfind("create:", 0) == 0)
                    made.push_back(call.substr(7, call.find(':', 7) - 7));
            const std::vector<std::string> expected(row.made.begin(),
                                                    stopAfter ? row.made.begin() + stopAfter : row.made.end());
            EXPECT_EQ(made, expected);
            EXPECT_EQ(steps.heard, int(expected.size())) << "steps heard";
            EXPECT_EQ(list->state(), row.after) << "the list stands as written";
        }
}

TEST_F(ChildListTest, FactoryRefusesANestedWriteOfTheListItIsFiltering)
{
    qel::refptr<LoggingFactory> factory(new LoggingFactory(list.get()));
    const State wanted = childList({{"a", nullptr}});
    bool nestedResult = true;
    factory->onCreate = [&](const char*) { nestedResult = list->setState(wanted, true); };
    list->setState(wanted, true);
    EXPECT_FALSE(nestedResult);
    EXPECT_EQ(factory->log, (std::vector<std::string>{"create:a:"}));
    EXPECT_EQ(list->state(), wanted);
}

TEST_F(ChildListTest, FactoryRefusesMalformedLists)
{
    qel::refptr<LoggingFactory> factory(new LoggingFactory(list.get()));
    list->setState(childList({{"a", nullptr}}), true);
    const State good = list->state();
    State bad = good.deepCopy();
    qel::le::store<int32_t>(bad.mutableData(), 2); // count beyond the entries
    MessageCapture capture;
    EXPECT_FALSE(list->setState(bad, true));
    EXPECT_EQ(list->state(), good);
    EXPECT_EQ(capture.warnings().size(), 1);
    EXPECT_EQ(factory->log, (std::vector<std::string>{"create:a:"}));
}

TEST(ChildFactoryTest, TheFirstListOfAnUntypedPropertyPassesUnasked)
{
    qel::refptr<TranslatorFactory> translators(new TranslatorFactory);
    qel::refptr<StateMap> map(new StateMap(translators.get()));
    qel::refptr<Property> list = map->property("/X/children");
    qel::refptr<LoggingFactory> factory(new LoggingFactory(list.get()));
    list->setState(childList({{"a", nullptr}}), true);
    EXPECT_TRUE(factory->log.empty());
    list->setState(childList({{"a", nullptr}, {"b", nullptr}}), true);
    EXPECT_EQ(factory->log, (std::vector<std::string>{"create:b:"}));
}

// Additions append to whatever list the property holds when they are applied:
// one the translator built, one stored from elsewhere, one a refused change
// left in place, one a removal made.
TEST_F(ChildListTest, AdditionsAppendToTheListThePropertyHoldsNow)
{
    struct RefuseNextStore : Property::Filter
    {
        bool armed = false;
        bool filter(int kind, const State&) override { return !(kind == Store && std::exchange(armed, false)); }
    };
    qel::refptr<RefuseNextStore> refuse(new RefuseNextStore);
    list->addFilter(refuse.get());

    translator->addChild("a", nullptr);
    translator->addChild("b", "Node");
    EXPECT_EQ(list->state(), childList({{"a", nullptr}, {"b", "Node"}}));

    // A list stored from elsewhere, shorter than the one built.
    list->setState(childList({{"x", nullptr}}), true);
    translator->addChild("c", nullptr);
    EXPECT_EQ(list->state(), childList({{"x", nullptr}, {"c", nullptr}}));

    // The result of a refused addition never becomes the list.
    refuse->armed = true;
    translator->addChild("lost", nullptr);
    EXPECT_EQ(list->state(), childList({{"x", nullptr}, {"c", nullptr}}));
    translator->addChild("d", nullptr);
    EXPECT_EQ(list->state(), childList({{"x", nullptr}, {"c", nullptr}, {"d", nullptr}}));

    translator->removeChild("c");
    translator->addChild("e", nullptr);
    EXPECT_EQ(list->state(), childList({{"x", nullptr}, {"d", nullptr}, {"e", nullptr}}));

    // A malformed list stored after a built one: the next addition is refused.
    State bad = list->state().deepCopy();
    qel::le::store<int32_t>(bad.mutableData(), 9);
    list->assignState(bad, false);
    MessageCapture capture;
    translator->addChild("f", nullptr);
    EXPECT_EQ(list->state(), bad);
    EXPECT_EQ(capture.warnings().size(), 1);

    // hasChild answers for every one of these lists.
    list->setState(childList({{"x", nullptr}}), true);
    EXPECT_TRUE(translator->hasChild("x"));
    translator->addChild("g", nullptr);
    for (int asked = 0; asked < 3; ++asked) { // a walk, then a set of the names
        EXPECT_TRUE(translator->hasChild("g"));
        EXPECT_TRUE(translator->hasChild("x"));
        EXPECT_FALSE(translator->hasChild("e"));
    }
}

// Many names listed one by one: hasChild finds each listed name and none
// other, while the list grows and after a removal.
TEST_F(ChildListTest, HasChildAnswersEveryNameOfAGrowingList)
{
    auto name = [](const char* stem, int i) { return std::string(stem) + std::to_string(i); };
    for (int i = 0; i < 300; ++i) {
        ASSERT_FALSE(translator->hasChild(name("State", i).c_str())) << i;
        translator->addChild(name("State", i).c_str(), nullptr);
        ASSERT_TRUE(translator->hasChild(name("State", i).c_str())) << i;
    }
    translator->removeChild("State7");
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(translator->hasChild(name("State", i).c_str()), i != 7) << i;
        EXPECT_FALSE(translator->hasChild(name("Other", i).c_str())) << i;
    }
    EXPECT_FALSE(translator->hasChild(""));
    EXPECT_FALSE(translator->hasChild(nullptr));
    translator->addChild("", nullptr);
    EXPECT_TRUE(translator->hasChild(""));
    EXPECT_FALSE(translator->hasChild(nullptr));
    translator->addChild(nullptr, nullptr);
    EXPECT_TRUE(translator->hasChild(nullptr));
}

TEST_F(ChildListTest, CollectedAdditionsAreTheModificationOfTheSameEntries)
{
    // Names with and without types, an empty name and no name at all.
    const std::vector<ChildListTranslator::Addition> entries{
        {"Gain", nullptr}, {"Sub", "Node"}, {"", nullptr}, {nullptr, "Odd"}, {"Gain2", ""}};
    ChildListTranslator::Additions collected;
    EXPECT_TRUE(collected.empty());
    for (const auto& e : entries)
        collected.add(e.name, e.type);
    EXPECT_FALSE(collected.empty());
    const State expected = ChildListTranslator::addModification(entries);
    EXPECT_EQ(collected.records(), std::string(expected.data(), size_t(expected._size)));

    // Exact names only: "" and no text are apart, a prefix is no match.
    EXPECT_TRUE(collected.contains("Gain"));
    EXPECT_TRUE(collected.contains("Sub"));
    EXPECT_TRUE(collected.contains(""));
    EXPECT_TRUE(collected.contains(nullptr));
    EXPECT_TRUE(collected.contains("Gain2"));
    EXPECT_FALSE(collected.contains("Gai"));
    EXPECT_FALSE(collected.contains("Node"));
    EXPECT_FALSE(ChildListTranslator::Additions().contains(""));

    translator->addChildren(collected);
    EXPECT_EQ(names(), (QStringList{"Gain", "Sub", "", "", "Gain2"}));
    translator->addChildren(ChildListTranslator::Additions()); // nothing: no change
    EXPECT_EQ(names().size(), 5);
}

namespace {

/// "name:type" of each entry ("name" alone for one without type).
std::vector<std::string> described(const std::vector<ChildListTranslator::Entry>& entries)
{
    std::vector<std::string> out;
    for (const ChildListTranslator::Entry& e : entries)
        out.push_back(e.typeLength > 1 ? std::string(e.name) + ":" + e.type : std::string(e.name));
    return out;
}

} // namespace

// A follower tells what each new State of a list took away and brought,
// from the first entry whose bytes changed on: an entry that only moved
// is in both, a malformed list counts as empty.
TEST(ChildListFollowerTest, EachChangeTellsTheEntriesFromTheFirstThatChangedOn)
{
    using Names = std::vector<std::string>;
    const State malformed(StateType::ChildList, 2);
    struct Step
    {
        const char* what;
        State list;
        Names gone;
        Names come;
    };
    const Step steps[] = {
        {"the first list", childList({{"a", "Clip"}, {"b", nullptr}, {"c", "Clip"}}), {}, {"a:Clip", "b", "c:Clip"}},
        {"the same again", childList({{"a", "Clip"}, {"b", nullptr}, {"c", "Clip"}}), {}, {}},
        {"one more at the end", childList({{"a", "Clip"}, {"b", nullptr}, {"c", "Clip"}, {"d", "Clip"}}), {}, {"d:Clip"}},
        {"the last two gone", childList({{"a", "Clip"}, {"b", nullptr}}), {"c:Clip", "d:Clip"}, {}},
        {"one between gone", childList({{"b", nullptr}}), {"a:Clip", "b"}, {"b"}},
        {"a name that shares its first bytes", childList({{"bc", nullptr}}), {"b"}, {"bc"}},
        {"another type", childList({{"bc", "Clip"}}), {"bc"}, {"bc:Clip"}},
        {"a malformed list", malformed, {"bc:Clip"}, {}},
        {"a list after it", childList({{"e", nullptr}}), {}, {"e"}},
        {"another kind of state", State(StateType::Empty, 0), {"e"}, {}},
    };
    ChildListTranslator::Follower follower;
    std::vector<ChildListTranslator::Entry> gone;
    std::vector<ChildListTranslator::Entry> come;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        follower.follow(step.list, gone, come);
        EXPECT_EQ(described(gone), step.gone);
        EXPECT_EQ(described(come), step.come);
    }
}

// A long list that loses its last entries, or gains some at its end, costs
// the follower what changed: the entries it tells are those, not the list.
TEST(ChildListFollowerTest, ALongListLosingOrGainingItsLastEntriesTellsOnlyThose)
{
    std::vector<std::string> names;
    for (int i = 0; i < 2000; ++i)
        names.push_back("clip" + std::to_string(i));
    const auto firstOf = [&](size_t n) {
        std::vector<std::pair<const char*, const char*>> entries;
        for (size_t i = 0; i < n; ++i)
            entries.emplace_back(names[i].c_str(), "Clip");
        return childList(entries);
    };
    ChildListTranslator::Follower follower;
    std::vector<ChildListTranslator::Entry> gone;
    std::vector<ChildListTranslator::Entry> come;
    follower.follow(firstOf(2000), gone, come);
    ASSERT_EQ(come.size(), 2000u);
    for (int left = 1750; left >= 0; left -= 250) {
        SCOPED_TRACE(left);
        follower.follow(firstOf(size_t(left)), gone, come);
        EXPECT_EQ(gone.size(), 250u);
        EXPECT_TRUE(come.empty());
        EXPECT_EQ(follower.size(), size_t(left));
        ASSERT_FALSE(gone.empty());
        EXPECT_STREQ(gone.front().name, names[size_t(left)].c_str());
    }
    follower.follow(firstOf(10), gone, come);
    EXPECT_TRUE(gone.empty());
    EXPECT_EQ(come.size(), 10u);
}
