#include "StateMapTestUtil.h"

#include "StateMap/StateDeSerializer.h"
#include "TestSupport/PointHold.h"
#include "TestSupport/TempDir.h"

#include <QFile>
#include <QSettings>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <thread>

using namespace varnel::test;

namespace {

/// Stands for a loaded state file: answers restore requests from a table of
/// path -> State, as the StateXML reader does for the paths its document holds.
class TableDeSerializer : public StateDeSerializer
{
public:
    TableDeSerializer(StateMap* map, std::map<std::string, State> table)
        : m_map(map), m_table(std::move(table)) {}
    bool deserializeInto(const QString& path) override
    {
        auto it = m_table.find(path.toStdString());
        if (it == m_table.end())
            return false;
        qel::refptr<Property> p(m_map->getProperty(it->first.c_str()));
        p->setState(it->second, true);
        return true;
    }
    bool restoreProperty(Property* property) override
    {
        return deserializeInto(QString::fromStdString(property->path().str()));
    }

private:
    StateMap* m_map;
    std::map<std::string, State> m_table;
};

class StateMapTest : public ::testing::Test
{
protected:
    EventLog log;
    qel::refptr<TestFactory> factory{new TestFactory(&log)};
    qel::refptr<RecordingMap> map{new RecordingMap(factory.get())};
};

TEST_F(StateMapTest, OnePropertyPerPathWhileItLives)
{
    qel::refptr<Property> a(map->getProperty("/Client/Mixer/Gain"));
    EXPECT_EQ(map->getProperty("/Client/Mixer/Gain"), a.get());
    qel::refptr<Property> upper(map->getProperty("/Client/Mixer/GAIN"));
    EXPECT_NE(upper.get(), a.get()) << "paths are case-sensitive";
    // UTF-8 paths are kept byte for byte.
    qel::refptr<Property> accented(map->getProperty("/Client/Caf\xc3\xa9"));
    EXPECT_EQ(accented->path(), "/Client/Caf\xc3\xa9");

    // Handed out with a reference: the same property while anyone holds it.
    qel::refptr<Property> handed = map->getProperty("/Client/New");
    EXPECT_EQ(map->getProperty("/Client/New"), handed);
    EXPECT_EQ(handed->refCount(), 1) << "a returned handle that is dropped leaves no count behind";

    a.reset();
    EXPECT_FALSE(map->hasProperty("/Client/Mixer/Gain")) << "a dead property forgets its entry";
    qel::refptr<Property> fresh(map->getProperty("/Client/Mixer/Gain"));
    EXPECT_TRUE(fresh->state().isEmpty());
}

// Another thread holds the only reference and drops it right after the owner
// has looked the path up: whatever getProperty handed out must still hold the
// property, before the caller has done anything with it.
TEST_F(StateMapTest, WhatGetPropertyReturnsOutlivesAnotherThreadsLastRelease)
{
    qel::refptr<Property> elsewhere(map->getProperty("/Client/Shared"));
    elsewhere->assignState(int32State(StateType::Integer, 7), false);

    auto got = map->getProperty("/Client/Shared");
    qel::weakptr<Property> watch(&*got);
    std::thread([held = std::move(elsewhere)]() mutable { held.reset(); }).join();

    ASSERT_FALSE(watch.expired()) << "the property died under what getProperty returned";
    qel::refptr<Property> wrapped(got);
    EXPECT_EQ(int32Of(wrapped->state()), 7);
    EXPECT_EQ(map->getProperty("/Client/Shared"), wrapped.get()) << "still the path's property";
}

TEST_F(StateMapTest, GetPropertyPostsARequestWhichNoPeerAnswers)
{
    qel::refptr<Property> p(map->getProperty("/Client/X"));
    EXPECT_TRUE(map->posts.empty()) << "requests go straight to the channel";
    // No peer: a set is applied here, a report is dropped.
    map->postSet("/Client/X", int32State(9, 4));
    EXPECT_EQ(int32Of(p->state()), 4);
    map->postReport("/Client/X", int32State(9, 5));
    EXPECT_EQ(int32Of(p->state()), 4);
}

TEST_F(StateMapTest, CreatePropertyCases)
{
    const std::map<std::string, State> loaded = {{"/Client/Loaded", int32State(9, 77)}};
    struct Case {
        const char* what;
        State existing;     // before createProperty (empty: new path)
        bool fileLoaded;
        bool overwrite;
        int32_t expected;
        int notified;       // stateChanged calls seen by an observer
    };
    const Case cases[] = {
        {"new path takes the initial", State(), false, false, 1, 1},
        {"same type keeps its value", int32State(9, 5), false, false, 5, 0},
        {"other type takes the initial", int32State(7, 5), false, false, 1, 1},
        {"overwrite replaces", int32State(9, 5), false, true, 1, 1},
        {"loaded file wins", State(), true, false, 77, 0 /*silent while loading*/},
        {"overwrite ignores the file", State(), true, true, 1, 0},
    };
    for (const Case& c : cases) {
        const std::string path = c.fileLoaded ? "/Client/Loaded" : std::string("/Client/") + c.what;
        qel::refptr<Property> p(map->getProperty(path.c_str()));
        if (!c.existing.isEmpty())
            p->setState(c.existing, true);
        int heard = 0;
        struct Counter : Property::Observer {
            int* n;
            void stateChanged(Property*) override { ++*n; }
        } counter;
        counter.n = &heard;
        p->addObserver(&counter);
        heard = 0;
        qel::refptr<TableDeSerializer> loader;
        if (c.fileLoaded) {
            loader = new TableDeSerializer(map.get(), loaded);
            map->setDeserializer(loader.get());
        }
        qel::refptr<Property> created = map->createProperty(path, int32State(9, 1), c.overwrite);
        map->setDeserializer(nullptr);
        EXPECT_EQ(created.get(), p.get()) << c.what;
        EXPECT_EQ(int32Of(p->state()), c.expected) << c.what;
        EXPECT_EQ(heard, c.notified) << c.what;
        p->removeObserver(&counter);
        p->setState(State(), false);
    }
}

TEST_F(StateMapTest, RestoreStateAsksTheLoadedFile)
{
    EXPECT_FALSE(map->restoreState("/Client/Loaded"));
    qel::refptr<TableDeSerializer> loader(new TableDeSerializer(map.get(), {{"/Client/Loaded", int32State(9, 3)}}));
    map->setDeserializer(loader.get());
    EXPECT_TRUE(map->restoreState("/Client/Loaded"));
    EXPECT_FALSE(map->restoreState("/Client/Other"));
    map->setDeserializer(nullptr);
}

TEST_F(StateMapTest, RefreshAllTellsLivePropertiesOnceInPathOrder)
{
    RecordingObserver obs(&log);
    std::vector<qel::refptr<Property>> keep;
    // Byte order of the whole path: "-" sorts before "/".
    for (const char* path : {"/b", "/a/x", "/c", "/a-b", "/a"}) {
        keep.emplace_back(map->getProperty(path));
        keep.back()->setState(int32State(16, 0), false);
        keep.back()->addObserver(&obs);
    }
    {
        qel::refptr<Property> dead(map->getProperty("/a/dead"));
    }
    log.clear();
    map->refreshAll();
    EXPECT_EQ(log, (EventLog{"S:/a", "S:/a-b", "S:/a/x", "S:/b", "S:/c"}));
    EXPECT_FALSE(map->hasProperty("/a/dead"));
    for (auto& p : keep)
        p->removeObserver(&obs);
}

TEST_F(StateMapTest, RefreshTellsManyPathsInByteOrder)
{
    // Paths as a wide session has them: long shared prefixes, names that end
    // inside or exactly at eight-byte steps, characters below and above "/",
    // prefixes of each other.
    std::mt19937 random(7);
    const char* const stems[] = {"/Client/Arranger/Clips/", "/Client/Arranger/Clips", "/Client/Mixer/",
                                 "/Client/Arranger/Clip", "/Client/Arranger/Clips/{0000-", "/"};
    const char alphabet[] = " -./09AZaz{}~";
    std::set<std::string> paths;
    while (paths.size() < 3000) {
        std::string path = stems[random() % 6];
        const size_t extra = random() % 20;
        for (size_t i = 0; i < extra; ++i)
            path += alphabet[random() % (sizeof alphabet - 1)];
        paths.insert(path);
    }
    RecordingObserver obs(&log);
    std::vector<qel::refptr<Property>> keep;
    std::vector<std::string> shuffled(paths.begin(), paths.end());
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    for (const std::string& path : shuffled) {
        keep.emplace_back(map->getProperty(path.c_str()));
        keep.back()->setState(int32State(16, 0), false);
        keep.back()->addObserver(&obs);
    }
    log.clear();
    map->refreshAll();
    EventLog expected;
    for (const std::string& path : paths)
        expected.push_back("S:" + path);
    EXPECT_EQ(log, expected);
    for (auto& p : keep)
        p->removeObserver(&obs);
}

// The refresh that ends a load walks the registry in slices with the
// window's events running between them, and the events may make properties
// and drop them again, or make so many that the registry grows: every
// property that lives through the refresh is still told, once, in path
// order.
TEST_F(StateMapTest, ARefreshInStepsTellsEveryPropertyWhateverTheStepsMakeOrDrop)
{
    // Four slices of the walk (16,384 slots each; the registry fills three
    // quarters of its slots at most): both steps come between two of them,
    // not from the sort after the walk, whose first step a thread that sorts
    // quickly may leave out.
    constexpr int kKept = 40000;
    struct Case
    {
        const char* what;
        /// Made in the first step; those the walk has passed die in the
        /// second, shifting the entries after them back unless the walk
        /// keeps them waiting.
        int made;
        bool dropped;
    };
    const Case cases[] = {{"properties made in one step die in the next", 4000, true},
                          {"the registry grows in a step", 40000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qel::refptr<StateMap> fresh(new StateMap(factory.get()));
        EventLog told;
        RecordingObserver obs(&told);
        std::vector<qel::refptr<Property>> kept, made;
        std::set<std::string> expected;
        for (int i = 0; i < kKept; ++i) {
            const std::string path = "/Client/Arranger/Clips/{" + std::to_string(i * 7919 % 100003) + "}/Length";
            kept.push_back(fresh->getProperty(path.c_str()));
            kept.back()->setState(int32State(16, i), false);
            kept.back()->addObserver(&obs);
            expected.insert("S:" + path);
        }
        struct Steps : LoadProgress
        {
            std::function<void(int)> step;
            int steps = 0;
            void progress(float, const QString&) override { step(steps++); }
        } progress;
        bool toldBeforeTheSecondStep = false;
        progress.step = [&](int step) {
            if (step == 0) {
                for (int i = 0; i < c.made; ++i)
                    made.push_back(fresh->getProperty(("/Made/" + std::to_string(i)).c_str()));
            } else if (step == 1) {
                toldBeforeTheSecondStep = !told.empty();
                if (c.dropped)
                    made.clear();
            }
        };
        fresh->refreshAll(&progress);
        EXPECT_FALSE(toldBeforeTheSecondStep) << "the steps came after the walk";
        const std::set<std::string> heard(told.begin(), told.end());
        std::vector<std::string> missing;
        std::set_difference(expected.begin(), expected.end(), heard.begin(), heard.end(),
                            std::back_inserter(missing));
        EXPECT_TRUE(missing.empty()) << missing.size() << " kept properties untold, the first " << missing.front();
        EXPECT_TRUE(std::is_sorted(told.begin(), told.end())) << "told out of path order";
        EXPECT_EQ(told.size(), heard.size()) << "properties told twice";
        for (auto& p : kept)
            p->removeObserver(&obs);
    }
}

// The refresh that ends a load sorts its snapshot on a thread of its own
// while the window's events run: held there, the events change the states,
// the observers and the registry of the very properties it sorts, let go of
// the last references but its own to half of them, or stop the load. It
// still tells each of them once, in path order, or none once stopped, and
// lets go of them only once the sort is over.
TEST_F(StateMapTest, ARefreshSortsAsideWhileTheEventsChangeWhatItSorts)
{
    const struct
    {
        const char* what;
        bool letGo;
        bool stop;
    } cases[] = {
        {"the events change what it sorts", false, false},
        {"the events let go of half of what it sorts", true, false},
        {"the events let go of half of what it sorts and stop the load", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qel::refptr<StateMap> fresh(new StateMap(factory.get()));
        std::vector<qel::refptr<Property>> kept;
        EventLog told;
        EventLog expected;
        RecordingObserver obs(&told);
        RecordingObserver other(nullptr);
        for (int i = 0; i < 200; ++i) {
            const std::string path = "/Client/Mixer/{" + std::to_string(i * 37 % 211) + "}/Gain";
            kept.push_back(fresh->getProperty(path.c_str()));
            kept.back()->setState(int32State(16, i), false);
            kept.back()->addObserver(&obs);
            expected.push_back("S:" + path);
        }
        std::sort(expected.begin(), expected.end());
        if (c.stop)
            expected.clear();
        varnel::test::PointHold hold(StateMapPausePoint::SortingAside);
        struct Events : LoadProgress
        {
            std::function<void()> run;
            bool stop = false;
            void progress(float, const QString&) override { run(); }
            bool stopped() const override { return stop; }
        } events;
        bool ranWhileHeld = false;
        events.run = [&] {
            if (ranWhileHeld || !hold.holding())
                return;
            ranWhileHeld = true;
            for (qel::refptr<Property>& p : kept) {
                p->setState(int32State(16, 7), false);
                p->addObserver(&other, false);
                p->removeObserver(&other);
            }
            std::vector<qel::refptr<Property>> made;
            for (int i = 0; i < 100; ++i)
                made.push_back(fresh->getProperty(("/Made/" + std::to_string(i)).c_str()));
            made.clear();
            if (c.letGo)
                kept.resize(kept.size() / 2);
            events.stop = c.stop;
            // What the new values told: the refresh has told nothing yet.
            told.clear();
            hold.release();
        };
        fresh->refreshAll(&events);
        EXPECT_TRUE(ranWhileHeld) << "the sort was never held while events ran";
        EXPECT_EQ(told, expected);
        for (qel::refptr<Property>& p : kept)
            p->removeObserver(&obs);
    }
}

// Work inside a step of a load that counts its own pieces (an observer
// making a box for each entry of a list the refresh tells it of) tells the
// load's handler how far it is; a handler that follows no such count hears
// a plain step for each piece; outside a load the work goes on untold, and
// a load that is to stop ends it.
TEST_F(StateMapTest, WorkInsideALoadStepThatCountsItsPiecesTellsHowFarItIs)
{
    qel::refptr<StateMap> fresh(new StateMap(factory.get()));
    qel::refptr<Property> list = fresh->getProperty("/Client/List");
    list->setState(int32State(16, 1), false);
    struct Pieces : Property::Observer
    {
        StateMap* map = nullptr;
        int made = 0;
        bool inside = false;
        void translatorChanged(Property*, Translator*) override {}
        void stateChanged(Property*) override
        {
            inside = true;
            for (int64_t i = 0; i < 4; ++i) {
                ++made;
                if (!map->loadStep(i + 1, 4))
                    break;
            }
            inside = false;
        }
    } pieces;
    pieces.map = fresh.get();
    list->addObserver(&pieces, false);
    struct Counting : LoadProgress
    {
        std::vector<std::pair<int64_t, int64_t>> within;
        int plain = 0;
        int stopAfter = -1;
        void progress(float, const QString&) override { ++plain; }
        void progressWithin(int64_t done, int64_t total) override { within.emplace_back(done, total); }
        bool stopped() const override { return stopAfter >= 0 && int(within.size()) >= stopAfter; }
    };
    // The refresh's own steps come as its sort aside takes time: only those
    // heard inside the observer count.
    struct Plain : LoadProgress
    {
        const bool* inside = nullptr;
        int plain = 0;
        void progress(float, const QString&) override { plain += *inside ? 1 : 0; }
    };

    Counting counting;
    fresh->refreshAll(&counting);
    EXPECT_EQ(counting.within, (std::vector<std::pair<int64_t, int64_t>>{{1, 4}, {2, 4}, {3, 4}, {4, 4}}));
    EXPECT_EQ(pieces.made, 4);

    Plain plain;
    plain.inside = &pieces.inside;
    fresh->refreshAll(&plain);
    EXPECT_EQ(plain.plain, 4) << "steps heard for the pieces";

    pieces.made = 0;
    list->notifyObservers();
    EXPECT_EQ(pieces.made, 4) << "outside a load";

    pieces.made = 0;
    Counting stopping;
    stopping.stopAfter = 2;
    fresh->refreshAll(&stopping);
    EXPECT_EQ(pieces.made, 2) << "pieces made once the load was to stop";
    list->removeObserver(&pieces);
}

/// Tells `paths` (distinct) through refreshAll of a fresh map and returns the
/// order the observer heard them in.
std::vector<std::string> orderTold(const std::vector<std::string>& paths)
{
    EventLog log;
    qel::refptr<TestFactory> factory(new TestFactory(&log));
    qel::refptr<StateMap> map(new StateMap(factory.get()));
    RecordingObserver obs(&log);
    std::vector<qel::refptr<Property>> keep;
    for (const std::string& path : paths) {
        keep.emplace_back(map->getProperty(path.c_str()));
        keep.back()->setState(int32State(16, 0), false);
        keep.back()->addObserver(&obs);
    }
    log.clear();
    map->refreshAll();
    std::vector<std::string> told;
    for (const std::string& line : log)
        told.push_back(line.substr(2)); // after "S:"
    for (auto& p : keep)
        p->removeObserver(&obs);
    return told;
}

/// The paths in byte order, as std::string compares them.
std::vector<std::string> inByteOrder(std::vector<std::string> paths)
{
    std::sort(paths.begin(), paths.end());
    return paths;
}

TEST(StateMapRefreshOrderTest, OddPathsAreToldInByteOrder)
{
    const std::string clips = "/Client/Arranger/Clips/";
    const std::string uuid = "{6f1c0d2e-8a4b-4c3d-9e5f-0a1b2c3d4e5f}";
    const std::string longStem(300, 'x');
    const std::string hugeStem(20000, 'y');
    const std::vector<std::vector<std::string>> cases{
        {"", "/", "a", "/a", "//"},
        {"/", "/a", "/a/", "/a/b", "/a/b/", "/a/b/c", "/ab", "/a-b", "/a.b", "/a b"},
        {clips + uuid + "/Name", clips + uuid + "/Name/x", clips + uuid, clips + uuid + "/", clips,
         clips + "{6f1c0d2e}", clips + uuid + "/Length", clips + uuid + "/LengthProxy"},
        // Bytes above 0x7f sort after ASCII, as unsigned bytes.
        {"/\xc3\xa9t\xc3\xa9", "/ete", "/\xff", "/\x80", "/\x7f", "/\x01", "/~", "/\xc3\xa9"},
        // Paths ending at, just before and just after eight-byte steps, each
        // a prefix of the next.
        {"/1234567", "/12345678", "/123456789", "/1234567/", "/123456", "/123456789abcdef",
         "/123456789abcdef0", "/123456789abcdef01"},
        // A shared prefix far longer than the sort's first words.
        {longStem + "b", longStem + "a", longStem, longStem + "a/", longStem + "ab", "/" + longStem,
         longStem.substr(1) + "z"},
        // Paths that share more than 16 KiB.
        {hugeStem + "b", hugeStem + "a", hugeStem, hugeStem.substr(0, 16383), hugeStem.substr(0, 16384),
         hugeStem.substr(0, 16385) + "a", hugeStem.substr(0, 16384) + "0", hugeStem.substr(0, 16383) + "z", "/"},
        // One path far from the many that share a prefix.
        {"/", clips + "{a}/1", clips + "{a}/2", clips + "{b}/1", clips + "{b}/2", clips + "{c}/1",
         "/Client/Mixer/Gain", "/Client/Arranger/Clip", "/Client/Arranger/Clips", "zzz"},
    };
    for (const auto& paths : cases)
        EXPECT_EQ(orderTold(paths), inByteOrder(paths)) << "first path: " << paths.front();
}

TEST(StateMapRefreshOrderTest, RandomPathsAreToldInByteOrder)
{
    // Small sets (each path one of the few the order is ranked against) and a
    // large one, of stems a session's paths share, prefixes of each other,
    // and bytes below "/", above "z" and above 0x7f.
    std::mt19937 random(99);
    const std::vector<std::string> stems{"", "/", "/Client/Arranger/Clips/", "/Client/Arranger/Clips/{0a",
                                         "/Client/Arranger/Clips/{0b", "/Client/Mixer/", "/Client/Arranger/Clip",
                                         "/\xc3\xa9"};
    const std::string alphabet = std::string(" -./09AZaz{}~\x7f\x80\xc3\xff", 17);
    for (size_t round = 0; round < 60; ++round) {
        const size_t count = round == 0 ? 4000 : 1 + random() % 70;
        std::set<std::string> unique;
        while (unique.size() < count) {
            std::string path = stems[random() % stems.size()];
            const size_t extra = random() % 24;
            for (size_t i = 0; i < extra; ++i)
                path += alphabet[random() % alphabet.size()];
            unique.insert(path);
        }
        std::vector<std::string> paths(unique.begin(), unique.end());
        std::shuffle(paths.begin(), paths.end(), random);
        ASSERT_EQ(orderTold(paths), inByteOrder(paths)) << "round " << round;
    }
}

TEST(StateMapRefreshTest, ChangesMadeWhileToldReachLaterPathsInTheSameWalk)
{
    // An observer told of "/a" adds an observer to "/z" and gives "/m/14" a
    // new translator. The walk is well ahead of both by then (twenty paths
    // lie between), yet it tells the new observer and only the new translator.
    EventLog log;
    struct Numbered : Translator {
        Numbered(Property* p, EventLog* log, int number) : Translator(p), log(log), number(number) {}
        void onStateChanged() override
        {
            log->push_back("t" + std::to_string(number) + ":" + property()->path());
            Translator::onStateChanged();
        }
        EventLog* log;
        int number;
    };
    struct NumberingFactory : TranslatorFactory {
        EventLog* log = nullptr;
        int made = 0;
        Translator* createTranslator(Property* p) override { return new Numbered(p, log, made++); }
        Making making(int) const override { return Making::AtTypeChange; }
    };
    qel::refptr<NumberingFactory> factory(new NumberingFactory);
    factory->log = &log;
    qel::refptr<StateMap> map(new StateMap(factory.get()));

    std::vector<std::string> paths{"/a"};
    for (int i = 10; i < 30; ++i)
        paths.push_back("/m/" + std::to_string(i));
    paths.push_back("/z");
    RecordingObserver late(&log, "late");
    struct Meddler : Property::Observer {
        EventLog* log;
        std::function<void()> onFirst;
        void stateChanged(Property* p) override
        {
            log->push_back("S:" + p->path());
            if (onFirst)
                std::exchange(onFirst, nullptr)();
        }
    } meddler;
    meddler.log = &log;
    std::vector<qel::refptr<Property>> keep;
    for (const std::string& path : paths) {
        keep.emplace_back(map->getProperty(path.c_str()));
        keep.back()->setState(int32State(StateType::Integer, 1), false); // translator number = index
        keep.back()->addObserver(&meddler);
    }
    Property* const renewed = keep[5].get(); // "/m/14"
    meddler.onFirst = [&] {
        keep.back()->addObserver(&late, false); // heard only from the walk
        // Another type brings translator number 22; number 5 dies here.
        renewed->assignState(int32State(StateType::String, 2), false);
    };
    log.clear();
    map->refreshAll();

    EventLog expected;
    for (size_t i = 0; i < paths.size(); ++i) {
        expected.push_back("S:" + paths[i]);
        if (paths[i] == "/z")
            expected.push_back("lateS:/z");
        const size_t number = paths[i] == "/m/14" ? paths.size() : i;
        expected.push_back("t" + std::to_string(number) + ":" + paths[i]);
    }
    EXPECT_EQ(log, expected);
    for (auto& p : keep)
        p->removeObserver(&meddler);
    keep.back()->removeObserver(&late);
}

TEST_F(StateMapTest, StatisticsListLivePropertiesWithoutTranslator)
{
    TempDir dir;
    QSettings("Qel Sound Labs", "Varnel").setValue("ApplicationPath", dir.path()); // no trailing "/"
    qel::refptr<Property> untyped(map->getProperty("/Host/Untyped"));
    qel::refptr<Property> typed(map->getProperty("/Host/Typed"));
    typed->setState(int32State(9, 1), true);
    { qel::refptr<Property> dead(map->getProperty("/Host/Dead")); }

    map->writeStatistics();
    QFile file(dir.filePath("StateMapStatistics.txt"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "the file goes inside the folder";
    EXPECT_EQ(file.readAll().toStdString(),
              "Properties without a translor:\n\n\t/Host/Untyped\nProperties without a translor END");
}

/// Defers removals as the idle map does for properties that die off the owner thread.
class DeferringMap : public StateMap
{
public:
    using StateMap::StateMap;
    void removeProperty(std::string_view path) override { pending.emplace_back(path); }
    void runPending()
    {
        for (const auto& path : pending)
            removePropertyNow(path);
        pending.clear();
    }
    std::vector<std::string> pending;
};

TEST(StateMapRemovalTest, LateRemovalNeverErasesANewerLiveEntry)
{
    qel::refptr<TestFactory> factory(new TestFactory);
    qel::refptr<DeferringMap> map(new DeferringMap(factory.get()));
    qel::refptr<Property> old(map->getProperty("/Client/Gain"));
    // The last reference drops on another thread; its removal is queued.
    std::thread([p = std::move(old)]() mutable { p.reset(); }).join();
    ASSERT_EQ(map->pending.size(), 1u);

    qel::refptr<Property> fresh(map->getProperty("/Client/Gain"));
    ASSERT_NE(fresh, nullptr);
    map->runPending();
    EXPECT_TRUE(map->hasProperty("/Client/Gain"));
    EXPECT_EQ(map->getProperty("/Client/Gain"), fresh.get()) << "still one property for the path";

    fresh.reset();
    map->runPending();
    EXPECT_FALSE(map->hasProperty("/Client/Gain"));
}

// The registry keys each entry on its property's own path bytes. While a dead
// property's removal waits, its entry must still answer by the path, though
// the bytes died with the property (and their memory went to others).
TEST(StateMapRemovalTest, AnEntryWaitingForItsRemovalStillAnswersByItsPath)
{
    qel::refptr<TestFactory> factory(new TestFactory);
    qel::refptr<DeferringMap> map(new DeferringMap(factory.get()));
    std::vector<std::string> paths;
    for (int i = 0; i < 64; ++i)
        paths.push_back("/Client/Arranger/Clips/{0000-" + std::to_string(i) + "}/Waiting/Length");
    {
        std::vector<qel::refptr<Property>> held;
        for (const std::string& path : paths)
            held.emplace_back(map->getProperty(path.c_str()));
    }
    ASSERT_EQ(map->pending.size(), paths.size());
    // Freed memory of the same sizes is handed out again: it holds other bytes.
    std::vector<std::string> others;
    for (const std::string& path : paths)
        others.emplace_back(path.size(), '#');

    for (const std::string& path : paths)
        EXPECT_TRUE(map->hasProperty(path.c_str())) << "the entry stays until its removal: " << path;
    // More paths grow the table, which moves the waiting entries.
    std::vector<qel::refptr<Property>> more;
    for (int i = 0; i < 200; ++i)
        more.emplace_back(map->getProperty(("/Client/More/" + std::to_string(i)).c_str()));
    qel::refptr<Property> back(map->getProperty(paths[3].c_str()));
    EXPECT_TRUE(back->state().isEmpty()) << "a fresh property takes the waiting entry";

    map->runPending();
    for (size_t i = 0; i < paths.size(); ++i)
        EXPECT_EQ(map->hasProperty(paths[i].c_str()), i == 3) << paths[i];
    EXPECT_EQ(map->getProperty(paths[3].c_str()), back.get());
}

// A load asks for "<state>Proxy" beside every state it restores, and the
// registry answers such paths from a set of its own: that set must follow
// every way an entry comes and goes, so the answers stay those of any path.
TEST(StateMapRemovalTest, ProxyPathsAnswerAsAnyOtherPathThroughEveryChange)
{
    qel::refptr<TestFactory> factory(new TestFactory);
    qel::refptr<DeferringMap> map(new DeferringMap(factory.get()));
    const std::string clip = "/Client/Arranger/Clips/{0000-1}/";
    auto made = [&](const std::string& name) { return map->getProperty((clip + name).c_str()); };

    qel::refptr<Property> live(made("SourceIDProxy"));
    qel::refptr<Property> plain(made("Source"));
    qel::refptr<Property> bare(map->getProperty("Proxy"));
    made("SweptProxy");
    map->refreshAll(); // drops the dead entry; its queued removal finds nothing
    made("ErasedProxy");
    map->runPending();
    made("RebornProxy");
    qel::refptr<Property> reborn(made("RebornProxy"));
    map->runPending(); // the late removal leaves the newer property's entry
    made("WaitingProxy");
    ASSERT_EQ(map->pending.size(), 1u);
    // Growth moves every entry.
    std::vector<qel::refptr<Property>> more;
    for (int i = 0; i < 300; ++i)
        more.push_back(made(std::to_string(i) + (i % 3 == 0 ? "Proxy" : "")));
    more.resize(150);
    map->runPending();
    ASSERT_TRUE(map->pending.empty());
    made("WaitingProxy");

    const std::vector<std::pair<std::string, bool>> cases = {
        {clip + "SourceIDProxy", true},   {clip + "Source", true},        {clip + "SourceID", false},
        {clip + "SourceProxy", false},    {"Proxy", true},                {"/Proxy", false},
        {"", false},                      {clip + "SourceIDProxy/", false}, {clip + "SourceIDproxy", false},
        {clip + "SweptProxy", false},     {clip + "ErasedProxy", false},  {clip + "RebornProxy", true},
        {clip + "WaitingProxy", true},    {clip + "NeverProxy", false},   {clip + "0Proxy", true},
        {clip + "3Proxy", true},          {clip + "1", true},             {clip + "297Proxy", false},
        {clip + "298", false},            {clip + "0", false},
    };
    for (const auto& [path, held] : cases)
        EXPECT_EQ(map->hasProperty(path.c_str()), held) << path;

    live.reset();
    reborn.reset();
    map->runPending();
    map->refreshAll();
    for (const std::string name : {"SourceIDProxy", "RebornProxy", "WaitingProxy"})
        EXPECT_FALSE(map->hasProperty((clip + name).c_str())) << name;
    EXPECT_TRUE(map->hasProperty((clip + "Source").c_str()));
    EXPECT_TRUE(map->hasProperty((clip + "147Proxy").c_str()));
}

// Room made ahead for a load moves every entry: live ones keep answering
// with their property, waiting ones (their keys adopted) with theirs until
// the removal, "...Proxy" ones as any other path.
TEST(StateMapRemovalTest, RoomMadeAheadKeepsEveryEntryAndItsProperty)
{
    qel::refptr<TestFactory> factory(new TestFactory);
    qel::refptr<DeferringMap> map(new DeferringMap(factory.get()));
    std::vector<qel::refptr<Property>> live;
    for (int i = 0; i < 40; ++i) {
        const std::string path = "/Client/Clips/{" + std::to_string(i) + "}/Length" + (i % 2 ? "Proxy" : "");
        qel::refptr<Property> p(map->getProperty(path.c_str()));
        if (i % 5 != 0)
            live.push_back(p); // the others die, and their removals wait
    }
    ASSERT_EQ(map->pending.size(), 8u);

    map->reserveProperties(5000);
    for (int i = 0; i < 40; ++i) {
        const std::string path = "/Client/Clips/{" + std::to_string(i) + "}/Length" + (i % 2 ? "Proxy" : "");
        EXPECT_TRUE(map->hasProperty(path.c_str())) << path;
        if (i % 5 != 0) {
            EXPECT_EQ(map->getProperty(path.c_str()), live[size_t(i - i / 5 - 1)].get()) << path;
        }
    }
    map->runPending();
    for (int i = 0; i < 40; ++i) {
        const std::string path = "/Client/Clips/{" + std::to_string(i) + "}/Length" + (i % 2 ? "Proxy" : "");
        EXPECT_EQ(map->hasProperty(path.c_str()), i % 5 != 0) << path;
    }
    EXPECT_FALSE(map->hasProperty("/Client/Clips/{40}/Length"));
}

} // namespace
