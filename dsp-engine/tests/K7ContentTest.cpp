// Content items count their uses; modules keep them in content lists, and
// the audio thread hands the ones it drops to the manager, which releases
// them on the control thread.
#include "K7Engine/K7Content.h"
#include "K7Engine/K7PathHandler.h"

#include "K7Base/K7File.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// Filled by the TracedItem destructor: ids in order of deletion, plus the threads that did the
// deleting. The tests read these fields without the mutex, so they may do so only when no other
// thread can still delete an item, for example after join.
struct Deaths
{
    std::mutex mutex;
    std::vector<int> ids;
    std::set<std::thread::id> threads;
};

class TracedItem : public K7ContentItem
{
public:
    // The four data bytes end in 4, which the audio thread test checks. deaths must outlive the
    // item because the destructor writes to it, so the tests declare it before the lists and
    // managers that may still hold items.
    TracedItem(int id, Deaths* deaths, K7ContentOwner* owner, const char* path = "a.wav")
        : K7ContentItem(path, new char[4]{1, 2, 3, 4}, 4, owner), m_id(id), m_deaths(deaths)
    {
    }
    ~TracedItem() override
    {
        // An item dies on whichever thread releases it, and neither container tolerates concurrent
        // inserts.
        std::lock_guard<std::mutex> lock(m_deaths->mutex);
        m_deaths->ids.push_back(m_id);
        m_deaths->threads.insert(std::this_thread::get_id());
    }

private:
    int m_id;
    Deaths* m_deaths;
};

class Manager : public K7ContentOwner
{
};

TEST(ContentItem, TheLastReleaseDeletesAnUnsharedItemAndAgesASharedOne)
{
    Deaths deaths;
    auto* plain = new TracedItem(1, &deaths, nullptr, "x/y.wav");
    EXPECT_STREQ(plain->path, "x/y.wav");
    EXPECT_EQ(plain->size, 4);
    EXPECT_FALSE(plain->isSample);
    EXPECT_FALSE(plain->notifyPending);
    EXPECT_EQ(plain->uses(), 1);
    plain->addUse();
    // The count goes 1, 2, 1 up to here, so nothing dies. The next release takes it to 0 and, with
    // no owner, deletes the item.
    plain->release();
    EXPECT_TRUE(deaths.ids.empty());
    plain->release();
    EXPECT_EQ(deaths.ids, std::vector<int>{1});

    Manager manager;
    auto* shared = new TracedItem(2, &deaths, &manager);
    shared->release();
    EXPECT_EQ(shared->uses(), 0);
    EXPECT_EQ(manager.releaseCount(), 1);
    EXPECT_EQ(deaths.ids.size(), 1u) << "the manager unloads it later";
    // The release that reached 0 only reported to the owner, so the item is still alive and the
    // test has to delete it.
    delete shared;

    K7ContentItem nameless(nullptr, nullptr, 0, nullptr);
    EXPECT_EQ(nameless.path, nullptr);
    nameless.setPath("b.wav");
    EXPECT_STREQ(nameless.path, "b.wav");
}

TEST(ContentList, QueuesInOrderAndReleasesThroughTheManager)
{
    Deaths deaths;
    Manager manager;
    {
        // The inner scope ends the list before the manager and deaths, so the last check sees what
        // the list's destructor did with the third item.
        K7ContentList list;
        EXPECT_EQ(list.front(), nullptr);
        list.popFront(&manager); // empty: nothing happens
        list.append(nullptr);
        EXPECT_TRUE(list.isEmpty());

        auto* first = new TracedItem(1, &deaths, nullptr);
        auto* second = new TracedItem(2, &deaths, nullptr);
        auto* third = new TracedItem(3, &deaths, nullptr);
        list.append(first);
        list.append(second);
        list.append(third);
        EXPECT_EQ(list.front(), first);

        // Moves the first item from the list to the manager's queue. Its id reaches deaths only in
        // releasePending, which is why 2 comes before 1 in the checks below.
        list.popFront(&manager);
        EXPECT_EQ(list.front(), second);
        EXPECT_TRUE(deaths.ids.empty()) << "handing over releases nothing";
        EXPECT_TRUE(manager.hasPending());

        list.popFront(nullptr);
        EXPECT_EQ(deaths.ids, std::vector<int>{2}) << "without a manager: at once";

        EXPECT_EQ(manager.releasePending(), 1);
        EXPECT_EQ(deaths.ids, (std::vector<int>{2, 1}));
        EXPECT_FALSE(manager.hasPending());
        EXPECT_EQ(manager.releasePending(), 0);
    }
    EXPECT_EQ(deaths.ids, (std::vector<int>{2, 1, 3})) << "the list releases what it holds";
}

TEST(ContentList, ADestroyedManagerReleasesWhatWasHandedOver)
{
    Deaths deaths;
    K7ContentList list;
    {
        // The manager goes out of scope with item 7 still queued. The list is already empty and
        // lives on, so the deletion can only come from the manager's destructor.
        Manager manager;
        list.append(new TracedItem(7, &deaths, nullptr));
        list.popFront(&manager);
    }
    EXPECT_EQ(deaths.ids, std::vector<int>{7});
}

// The control thread loads and appends; the audio thread plays the front item
// and drops it towards the manager; the control thread's idle pass releases.
TEST(ContentList, AudioThreadDropsAreReleasedOnTheControlThread)
{
    constexpr int kItems = 3000;
    Deaths deaths;
    Manager manager;
    K7ContentList list;
    std::atomic<bool> done{false};
    std::atomic<int> seen{0};

    std::thread audio([&] {
        int expected = 0;
        // done must be read before front. Once the acquire load sees true, the appends made before
        // the release store are visible, so an empty front then means the list is drained. In the
        // opposite order the thread could find the list empty, miss a late append, then see done
        // and leave items behind.
        while (!done.load(std::memory_order_acquire) || list.front()) {
            if (K7ContentItem* item = list.front()) {
                // The item is whole when the audio thread sees it.
                if (item->size == 4 && item->data[3] == 4 && std::strcmp(item->path, "a.wav") == 0)
                    seen.fetch_add(1, std::memory_order_relaxed);
                // The item may be read only before this call: once it is handed over, the control
                // thread can delete it at any moment.
                list.popFront(&manager);
                ++expected;
            } else {
                std::this_thread::yield();
            }
        }
    });

    int released = 0;
    for (int i = 0; i < kItems; ++i) {
        list.append(new TracedItem(i, &deaths, nullptr));
        // Releases at i = 0, 64, 128 and so on, so that release passes overlap with the audio
        // thread's drops.
        if (i % 64 == 0)
            released += manager.releasePending();
    }
    done.store(true, std::memory_order_release);
    audio.join();
    // After the join nothing more can be handed over, so this pass takes the rest and the total
    // must reach kItems.
    released += manager.releasePending();

    EXPECT_EQ(seen.load(), kItems);
    EXPECT_EQ(released, kItems);
    ASSERT_EQ(int(deaths.ids.size()), kItems);
    // Ids match their index only if both the list and the manager's queue keep first-in, first-out
    // order.
    for (int i = 0; i < kItems; ++i)
        EXPECT_EQ(deaths.ids[std::size_t(i)], i);
    EXPECT_EQ(deaths.threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

// Several threads hand nodes over at once (patches on more than one thread).
TEST(ContentList, HandOverFromManyThreads)
{
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    Deaths deaths;
    Manager manager;
    // Each thread drains a list of its own, so the manager's queue is what they contend for.
    std::vector<K7ContentList> lists(kThreads);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i)
            lists[std::size_t(t)].append(new TracedItem(t * kEach + i, &deaths, nullptr));
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            K7ContentList& list = lists[std::size_t(t)];
            while (list.front())
                list.popFront(&manager);
            finished.fetch_add(1);
        });
    int released = 0;
    // Releases while the threads are still handing over; a thread counts as finished only once its
    // list is empty.
    while (finished.load() < kThreads)
        released += manager.releasePending();
    for (auto& thread : threads)
        thread.join();
    released += manager.releasePending();
    EXPECT_EQ(released, kThreads * kEach);
    // Ids are t * kEach + i, so t = 2 and i = 10 give 1010 and no two items share one. 2000
    // releases with 2000 distinct ids mean that no item was lost or released twice. The order is
    // left unchecked because the threads interleave freely.
    EXPECT_EQ(std::set<int>(deaths.ids.begin(), deaths.ids.end()).size(),
              std::size_t(kThreads * kEach));
}

// ---------------------------------------------------------------------------

TEST(PathHandler, TheDefaultHandlerOpensFilesAndKnowsNoNames)
{
    varnel::test::TempDir dir;
    const QString path = dir.writeFile("take.wav", QByteArray("RIFF1234"));
    const QByteArray name = path.toUtf8();

    K7PathHandler* handler = k7CreatePathHandler();
    ASSERT_NE(handler, nullptr);
    char buffer[1024];
    std::strcpy(buffer, name.constData());
    EXPECT_FALSE(handler->resolve(buffer, sizeof buffer));
    EXPECT_STREQ(buffer, name.constData());
    EXPECT_EQ(handler->lookup("%Session"), nullptr);

    K7File* file = handler->open(name.constData());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->length(), 8);
    delete file;
    EXPECT_EQ(handler->open(dir.filePath("missing.wav").toUtf8().constData()), nullptr);
    EXPECT_EQ(handler->open(nullptr), nullptr);

    // The Qt opener answers a closed object for a missing file: no file.
    k7SetFileOpener(&k7OpenQtFile);
    EXPECT_EQ(handler->open(dir.filePath("missing.wav").toUtf8().constData()), nullptr);
    // The opener is set outside the handler and would outlast it, so it is cleared before the next
    // test.
    k7SetFileOpener(nullptr);
    delete handler;
}

class SessionHandler : public DefaultK7PathHandler
{
public:
    const char* lookup(const char* name) override
    {
        return std::strcmp(name, "%Session") == 0 ? "/sessions/one" : nullptr;
    }
};

TEST(PathHandler, TheFactoryCanBeReplaced)
{
    // The factory is a global that other tests use too, hence the saved copy that is put back at
    // the end.
    const K7PathHandlerFactory saved = k7PathHandlerFactory;
    k7PathHandlerFactory = []() -> K7PathHandler* { return new SessionHandler; };
    K7PathHandler* handler = k7CreatePathHandler();
    EXPECT_STREQ(handler->lookup("%Session"), "/sessions/one");
    delete handler;
    // A factory that yields null must not reach the caller as null: k7CreatePathHandler still
    // returns a handler, one that knows no names.
    k7PathHandlerFactory = []() -> K7PathHandler* { return nullptr; };
    handler = k7CreatePathHandler();
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(handler->lookup("%Session"), nullptr);
    delete handler;
    k7PathHandlerFactory = saved;
}

} // namespace
