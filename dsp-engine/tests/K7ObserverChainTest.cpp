// Several observers of one module; notices made on another thread reach the
// main-thread observers once, at idle, with the last value; removal waits for
// a notice in flight; a proxy leaving while the module is released on
// another thread, and a listener replaced while a notice is inside it, touch
// nothing freed.

#include "K7Engine/K7ObserverChain.h"

#include "K7EngineTest/K7PausePoints.h"
#include "K7ModuleFixtures.h"

#include "TestSupport/JoinedThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using namespace k7test;

namespace {

constexpr int kMute = K7ObserverChain::MuteIndex;
constexpr int kSolo = K7ObserverChain::SoloIndex;

/// A module heard by a main-thread observer through a proxy and by an
/// observer for any thread in its chain.
struct Watched
{
    Watched() : mainProxy(&module, &mainThread) { chain()->add(&anyThread); }
    ~Watched() { chain()->remove(&anyThread); }
    K7ObserverChain* chain() { return dynamic_cast<K7ObserverChain*>(module.listener()); }

    TestModule module;
    RecordingObserver mainThread;
    RecordingObserver anyThread{true};
    qvDSPProxy mainProxy;
};

template <class F>
void onOtherThread(F&& f)
{
    std::thread thread(std::forward<F>(f));
    thread.join();
}

} // namespace

TEST(K7ObserverChain, MainThreadIsTheThreadOfStaticInitialisation)
{
    EXPECT_TRUE(k7IsMainThread());
    bool other = true;
    onOtherThread([&] { other = k7IsMainThread(); });
    EXPECT_FALSE(other);
}

TEST(K7ObserverChain, FirstProxyInstallsTheChainAndTheSecondJoinsIt)
{
    TestModule module;
    EXPECT_EQ(module.listener(), nullptr);
    RecordingObserver a, b;
    qvDSPProxy first(&module, &a);
    auto* chain = dynamic_cast<K7ObserverChain*>(module.listener());
    ASSERT_NE(chain, nullptr);
    qvDSPProxy second(&module, &b);
    EXPECT_EQ(module.listener(), chain);
    EXPECT_EQ(chain->observerCount(), 2);

    module.setParameter(3, 0.4f);
    EXPECT_EQ(a.notices(), (std::vector<Notice>{{1, 3, 0.4f, true}}));
    EXPECT_EQ(b.notices(), a.notices());
}

TEST(K7ObserverChain, ChangesOnAnotherThreadArriveOnceAtIdleWithTheLastValue)
{
    Watched w;
    onOtherThread([&] {
        w.module.setParameter(3, 0.4f);
        w.module.setParameter(3, 0.7f);
    });
    EXPECT_TRUE(w.mainThread.notices().empty());
    // An observer that takes any thread heard both, on that thread.
    EXPECT_EQ(w.anyThread.notices(),
              (std::vector<Notice>{{1, 3, 0.4f, false}, {1, 3, 0.7f, false}}));

    w.module.idle();
    EXPECT_EQ(w.mainThread.notices(), (std::vector<Notice>{{1, 3, 0.7f, true}}));
    w.module.idle();
    EXPECT_EQ(w.mainThread.notices().size(), 1u);
    EXPECT_EQ(w.anyThread.notices().size(), 2u);
}

TEST(K7ObserverChain, ChangesOnTheMainThreadArriveAtOnceAndIdleSendsNothing)
{
    Watched w;
    w.module.setParameter(3, 0.4f);
    w.module.setParameter(3, 0.7f);
    const std::vector<Notice> both = {{1, 3, 0.4f, true}, {1, 3, 0.7f, true}};
    EXPECT_EQ(w.mainThread.notices(), both);
    EXPECT_EQ(w.anyThread.notices(), both);
    w.module.idle();
    EXPECT_EQ(w.mainThread.notices(), both);
}

TEST(K7ObserverChain, ModuleChangesAndEventsOnAnotherThreadWaitForIdleToo)
{
    Watched w;
    RecordingObserver direct; // main-thread observer in the chain, without a proxy
    w.chain()->add(&direct);
    onOtherThread([&] {
        w.module.raise(qvObserver::ModuleEvent, kInfo);
        w.module.raise(qvObserver::ModuleEvent, kInfo);
        w.module.setParameter(1, 1.0f);
        w.module.raise(qvObserver::ParameterChanged, 1, 1.0f);
        w.module.raise(qvObserver::ParameterSet, kMute, 1.0f);
        w.module.raise(qvObserver::ParameterSet, kSolo, 0.0f);
        w.module.raise(qvObserver::FirstPatchKind + 2, 9); // patch kinds go out at once
    });
    EXPECT_EQ(w.anyThread.notices().size(), 7u);
    // The chain passes the patch kind on at once; a proxy keeps notices made
    // off the main thread from its target.
    EXPECT_EQ(direct.notices(), (std::vector<Notice>{{130, 9, 0.0f, false}}));
    EXPECT_TRUE(w.mainThread.notices().empty());
    w.chain()->remove(&direct);

    w.module.idle();
    // Kind 1 values first (parameters, then mute and solo), then the changed
    // parameters with their current value, then the events, each once.
    EXPECT_EQ(w.mainThread.notices(), (std::vector<Notice>{{1, 1, 1.0f, true},
                                                           {1, kMute, 1.0f, true},
                                                           {1, kSolo, 0.0f, true},
                                                           {2, 1, 1.0f, true},
                                                           {5, kInfo, 0.0f, true}}));
    w.mainThread.clear();
    w.module.idle();
    EXPECT_TRUE(w.mainThread.notices().empty());
}

TEST(K7ObserverChain, NoticesThatCannotBeKeptNeverReachMainThreadObserversOffTheMainThread)
{
    Watched w;
    onOtherThread([&] {
        w.module.raise(qvObserver::ParameterSet, 40, 0.5f); // beyond the module's 7 parameters
        w.module.raise(qvObserver::ParameterSet, -3, 0.5f);
        for (int i = 0; i < K7ObserverChain::EventSlots + 3; ++i)
            w.module.raise(qvObserver::ModuleEvent, 1000 + i);
    });
    EXPECT_EQ(w.anyThread.notices().size(), 2u + K7ObserverChain::EventSlots + 3);
    w.module.idle();
    const auto heard = w.mainThread.notices();
    EXPECT_EQ(heard.size(), size_t(K7ObserverChain::EventSlots));
    for (const Notice& n : heard)
        EXPECT_TRUE(n.mainThread);
    EXPECT_EQ(w.chain()->droppedEvents(), 3u);
}

TEST(K7ObserverChain, RemovedNodeIsReused)
{
    TestModule module;
    K7ObserverChain chain(&module);
    RecordingObserver a, b, c;
    chain.add(&a);
    chain.add(&b);
    EXPECT_EQ(chain.nodeCount(), 2);
    chain.remove(&a);
    EXPECT_EQ(chain.observerCount(), 1);
    chain.add(&c);
    EXPECT_EQ(chain.nodeCount(), 2);
    EXPECT_EQ(chain.observerCount(), 2);
    chain.notify(&module, 1, 0, 0.5f, nullptr, 0);
    EXPECT_TRUE(a.notices().empty());
    EXPECT_EQ(c.notices().size(), 1u);
}

TEST(K7ObserverChain, ReleaseMakesTheProxyForgetTheModule)
{
    auto* released = new TestModule;
    RecordingObserver target;
    qvDSPProxy proxy(released, &target);
    released->release();
    EXPECT_EQ(target.notices(), (std::vector<Notice>{{0, -1, 0.0f, true}}));
    EXPECT_EQ(proxy.module(), nullptr);

    // Joining another module touches nothing of the released one (the
    // address sanitizer would see it).
    TestModule other;
    proxy.setDSP(&other);
    other.setParameter(0, 0.5f);
    EXPECT_EQ(target.notices().size(), 2u);
    proxy.setDSP(&other); // the same module: nothing happens
    EXPECT_EQ(dynamic_cast<K7ObserverChain*>(other.listener())->observerCount(), 1);
}

TEST(K7ObserverChain, AModuleDestroyedWithoutReleaseLeavesItsProxiesDetached)
{
    RecordingObserver target;
    qvDSPProxy proxy(nullptr, &target);
    {
        TestModule module;
        proxy.setDSP(&module);
    }
    EXPECT_EQ(proxy.module(), nullptr);
    EXPECT_TRUE(target.notices().empty());
}

TEST(K7ObserverChain, ProxyLeavesTheOldModuleForTheNew)
{
    TestModule a, b;
    RecordingObserver target;
    qvDSPProxy proxy(&a, &target);
    proxy.setDSP(&b);
    a.setParameter(0, 0.1f);
    b.setParameter(0, 0.2f);
    EXPECT_EQ(target.notices(), (std::vector<Notice>{{1, 0, 0.2f, true}}));
    EXPECT_EQ(dynamic_cast<K7ObserverChain*>(a.listener())->observerCount(), 0);
    // Notices of another module passed to the proxy are not forwarded.
    proxy.notify(&a, 1, 0, 0.3f, nullptr, 0);
    EXPECT_EQ(target.notices().size(), 1u);
}

namespace {

/// An observer for any thread that takes its time and checks it is alive.
class SlowObserver : public qvObserver
{
public:
    ~SlowObserver() override { alive.store(0, std::memory_order_relaxed); }
    void notify(qvDSP*, int, int, float, void*, int) override
    {
        EXPECT_EQ(alive.load(std::memory_order_relaxed), 0x600D);
        calls.fetch_add(1, std::memory_order_relaxed);
        for (int i = 0; i < 50; ++i)
            spin.fetch_add(1, std::memory_order_relaxed);
        EXPECT_EQ(alive.load(std::memory_order_relaxed), 0x600D);
    }
    bool acceptsAnyThread() const override { return true; }

    std::atomic<int> alive{0x600D};
    std::atomic<int> calls{0};
    std::atomic<int> spin{0};
};

/// A main-thread observer that counts notices of kinds 1, 2 and 5 arriving
/// off the main thread (there must be none).
class MainOnlyObserver : public qvObserver
{
public:
    explicit MainOnlyObserver(std::atomic<int>* wrongThread) : m_wrongThread(wrongThread) {}
    void notify(qvDSP*, int kind, int, float, void*, int) override
    {
        if ((kind == 1 || kind == 2 || kind == 5) && !k7IsMainThread())
            m_wrongThread->fetch_add(1, std::memory_order_relaxed);
    }

private:
    std::atomic<int>* m_wrongThread;
};

} // namespace

TEST(K7ObserverChain, RemovalWaitsForTheNoticeInFlight)
{
    TestModule module;
    std::atomic<int> wrongThread{0};
    MainOnlyObserver keeper(&wrongThread);
    qvDSPProxy installer(&module, &keeper);
    auto* chain = dynamic_cast<K7ObserverChain*>(module.listener());
    ASSERT_NE(chain, nullptr);

    std::atomic<bool> stop{false};
    std::thread audio([&] {
        int i = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            module.setParameter(i % 6, float(i % 100) / 100.0f);
            module.raise(qvObserver::ParameterChanged, i % 6, 0.5f);
            module.raise(qvObserver::ModuleEvent, kInfo);
            module.raise(qvObserver::FirstPatchKind + 1, i);
            ++i;
        }
    });

    int delivered = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    int rounds = 0;
    while (std::chrono::steady_clock::now() < until || rounds < 50) {
        auto observer = std::make_unique<SlowObserver>();
        chain->add(observer.get());
        auto target = std::make_unique<MainOnlyObserver>(&wrongThread);
        auto proxy = std::make_unique<qvDSPProxy>(&module, target.get());
        while (observer->calls.load(std::memory_order_relaxed) == 0)
            std::this_thread::yield();
        module.idle();
        chain->remove(observer.get());
        delivered += observer->calls.load(std::memory_order_relaxed);
        observer.reset(); // at once: no notice may still be inside it
        proxy.reset();
        target.reset();
        ++rounds;
    }
    stop.store(true);
    audio.join();
    EXPECT_GT(delivered, 0);
    EXPECT_EQ(wrongThread.load(), 0);
    // Removed nodes are reused: the list does not grow with the rounds.
    EXPECT_LE(chain->nodeCount(), 3);
}

// ---------------------------------------------------------------------------
// Leaving and replacing while another thread releases or notifies

// A proxy leaves the chain on one thread (its destructor) while the module is
// released on another. The leaving thread is held inside the chain's removal
// right after it cleared its node; the module's release then drops the chain;
// the removal walks on through the chain's nodes.
TEST(K7ObserverChain, AProxyLeavingWhileTheModuleIsReleasedReadsNothingFreed)
{
    PausePoints points;
    auto* module = new TestModule;
    RecordingObserver target;
    auto proxy = std::make_unique<qvDSPProxy>(module, &target);
    auto* chain = dynamic_cast<K7ObserverChain*>(module->listener());
    ASSERT_NE(chain, nullptr);

    points.hold(K7PausePoint::ObserverRemoved, chain);
    varnel::test::JoinedThread leaving([&] { points.release(K7PausePoint::ObserverRemoved); }, [&] { proxy.reset(); });
    ASSERT_TRUE(points.waitHeld(K7PausePoint::ObserverRemoved));
    module->release();
    points.release(K7PausePoint::ObserverRemoved);
    leaving.join();
    EXPECT_TRUE(target.notices().empty()) << "the proxy had left before the release";
}

namespace {

/// Where an observer that holds its caller inside notify stands, kept
/// outside the observer because the test checks it after the observer is
/// gone.
struct ObserverChainHold
{
    std::atomic<bool> armed{false};
    std::atomic<bool> inside{false};
    std::atomic<bool> resume{false};
    std::atomic<bool> deletedWhileInside{false};
};

/// A listener whose first notice, once armed, waits inside notify until the
/// test lets it go, then writes to the observer.
class HoldingObserver : public qvObserver
{
public:
    explicit HoldingObserver(ObserverChainHold& hold) : m_hold(hold) {}
    ~HoldingObserver() override { m_hold.deletedWhileInside.store(m_hold.inside.load()); }
    void notify(qvDSP*, int, int, float, void*, int) override
    {
        if (!m_hold.armed.exchange(false))
            return;
        m_hold.inside.store(true);
        while (!m_hold.resume.load())
            std::this_thread::yield();
        ++m_notices; // the observer must still exist here
        m_hold.inside.store(false);
    }
    bool acceptsAnyThread() const override { return true; }

private:
    ObserverChainHold& m_hold;
    int m_notices = 0;
};

} // namespace

// A new listener replaces one that another thread is inside: the old one
// goes only once that notice has left it.
TEST(K7ObserverChain, ReplacingTheListenerWaitsForTheNoticeInsideTheOldOne)
{
    PausePoints points;
    ObserverChainHold hold;
    TestModule module;
    module.setListener(new HoldingObserver(hold));
    hold.armed.store(true);
    varnel::test::JoinedThread notifying([&] { hold.resume.store(true); }, [&] { module.setParameter(0, 0.5f); });
    while (!hold.inside.load())
        std::this_thread::yield();

    std::atomic<bool> replaced{false};
    RecordingObserver* next = new RecordingObserver(true);
    varnel::test::JoinedThread replacing([&] { hold.resume.store(true); }, [&] {
        module.setListener(next);
        replaced.store(true);
    });
    // Either the replacement waits for the notice, or it is done.
    ASSERT_TRUE(points.waitPasses(K7PausePoint::ListenerRetiring, 1, &replaced));
    hold.resume.store(true);
    notifying.join();
    replacing.join();
    EXPECT_FALSE(hold.deletedWhileInside.load()) << "the old listener was deleted under its notice";
    EXPECT_EQ(module.listener(), next);
    module.setParameter(1, 1.0f);
    EXPECT_EQ(next->notices().size(), 1u);
}
