#include "qelBase/Refcounted.h"
#include "qelBase/RefcountedPausePoints.h"

#include "TestSupport/Gate.h"
#include "TestSupport/JoinedThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <thread>
#include <vector>

namespace {

std::atomic<int> g_destroyed{0};

struct Probe : qel::refcounted
{
    ~Probe() override { ++g_destroyed; }
};

// Two counted interfaces on one object: one count serves both.
struct IReader : virtual qel::Irefcounted { virtual int read() = 0; };
struct IWriter : virtual qel::Irefcounted { virtual int write() = 0; };
struct ReaderWriter : qel::refcounted, IReader, IWriter
{
    int read() override { return 1; }
    int write() override { return 2; }
    ~ReaderWriter() override { ++g_destroyed; }
};

// Weak block made with the first weak reference, as classes made in great
// numbers ask.
struct LazyProbe : qel::refcounted
{
    LazyProbe() : qel::refcounted(WeakBlockOnDemand{}) {}
    ~LazyProbe() override { ++g_destroyed; }
};

// Made only through make(), with its weak block in its own allocation, as
// classes with a factory of their own do.
struct EmbeddedProbe final : qel::refcounted
{
    static EmbeddedProbe* make() { return new (allocateWithWeakBlock(sizeof(EmbeddedProbe))) EmbeddedProbe; }
    static void operator delete(void* memory) { releaseWeakBlockOfDestroyed(memory); }
    ~EmbeddedProbe() override { ++g_destroyed; }

private:
    EmbeddedProbe() : qel::refcounted(WeakBlockBefore{this}) {}
};

// Unregisters itself by weak identity, then is asked for a weak reference
// by the rest of its destructor chain (as a member's destructor might).
struct SelfExpiring : qel::refcounted
{
    SelfExpiring() : qel::refcounted(WeakBlockOnDemand{}) {}
    ~SelfExpiring() override
    {
        expireWeakReferences();
        lateWeak = qel::weakptr<SelfExpiring>(this);
        sawItselfAlive = lateWeak.get() != nullptr;
    }
    static inline qel::weakptr<SelfExpiring> lateWeak;
    static inline bool sawItselfAlive = true;
};

class RefcountedTest : public ::testing::Test
{
protected:
    void SetUp() override { g_destroyed = 0; }
};

TEST_F(RefcountedTest, CountingOperationsReturnTheCountBefore)
{
    auto* p = new Probe;
    EXPECT_EQ(p->refCount(), 0);
    struct Step { const char* op; int32_t returns; int32_t after; };
    const Step steps[] = {
        {"addRef", 0, 1}, {"incRef", 1, 2}, {"addRef", 2, 3}, {"addRef", 3, 4},
        {"decRefNoDelete", 4, 3}, {"decRefNoDelete", 3, 2}, {"decRefNoDelete", 2, 1},
        {"decRefNoDelete", 1, 0}, {"addRef", 0, 1},
    };
    for (const Step& s : steps) {
        const std::string op = s.op;
        const int32_t r = op == "addRef" ? p->addRef() : op == "incRef" ? p->incRef() : p->decRefNoDelete();
        EXPECT_EQ(r, s.returns) << op;
        EXPECT_EQ(p->refCount(), s.after) << op;
        EXPECT_EQ(g_destroyed, 0) << "decRefNoDelete never destroys";
    }
    p->release();
    EXPECT_EQ(g_destroyed, 1);
}

TEST_F(RefcountedTest, RefptrOwnsAndSelfAssignmentKeepsTheCount)
{
    {
        qel::refptr<Probe> a(new Probe);
        EXPECT_EQ(a->refCount(), 1);
        qel::refptr<Probe> b = a;
        EXPECT_EQ(a->refCount(), 2);
        qel::refptr<Probe>& same = b;
        b = same;
        EXPECT_EQ(a->refCount(), 2);
        b.reset();
        EXPECT_EQ(a->refCount(), 1);
        // Adopting an existing reference adds none.
        a->addRef();
        qel::refptr<Probe> adopted(a.get(), false);
        EXPECT_EQ(a->refCount(), 2);
        qel::refptr<Probe> c;
        c.swap(adopted);
        EXPECT_EQ(a->refCount(), 2);
        EXPECT_FALSE(adopted);
    }
    EXPECT_EQ(g_destroyed, 1);
}

TEST_F(RefcountedTest, WeakPointerExpiresAndOutlivesTheObject)
{
    qel::weakptr<Probe> weak;
    qel::WeakBlock* block = nullptr;
    {
        qel::refptr<Probe> strong(new Probe);
        weak = qel::weakptr<Probe>(strong.get());
        block = weak.block();
        EXPECT_EQ(block->holders.load(), 2); // the object and the weak pointer
        EXPECT_EQ(weak.get(), strong.get());
    }
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_EQ(weak.get(), nullptr);
    EXPECT_FALSE(block->alive());
    EXPECT_EQ(block->holders.load(), 1); // only the weak pointer holds it now
    // Freed with the last weak pointer (checked by the address sanitizer build).
}

TEST_F(RefcountedTest, ObjectDestroyedDirectlyLooksDeadToWeakPointers)
{
    qel::weakptr<Probe> weak;
    {
        Probe local;
        weak = qel::weakptr<Probe>(&local);
        EXPECT_NE(weak.get(), nullptr);
    }
    EXPECT_EQ(weak.get(), nullptr);
}

TEST_F(RefcountedTest, TwoInterfacesShareOneCount)
{
    qel::refptr<IReader> reader(new ReaderWriter);
    qel::refptr<IWriter> writer(dynamic_cast<IWriter*>(reader.get()));
    auto* object = dynamic_cast<ReaderWriter*>(reader.get());
    EXPECT_EQ(object->refCount(), 2);
    qel::weakptr<IWriter> weakWriter(object->weakBlockForReference(), true);
    reader.reset();
    EXPECT_EQ(g_destroyed, 0);
    EXPECT_EQ(writer->write(), 2);
    EXPECT_EQ(weakWriter.get(), writer.get());
    writer.reset();
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_EQ(weakWriter.get(), nullptr);
}

TEST_F(RefcountedTest, CountsAreSafeOnManyThreads)
{
    qel::refptr<Probe> shared(new Probe);
    qel::weakptr<Probe> weak(shared.get());
    std::atomic<int> lost{0}; // weak copies that saw no object; checked on the test thread
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                qel::refptr<Probe> copy = shared;
                qel::weakptr<Probe> w = weak;
                if (!w.get())
                    lost.fetch_add(1, std::memory_order_relaxed);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(lost.load(), 0);
    EXPECT_EQ(shared->refCount(), 1);
    EXPECT_EQ(weak.block()->holders.load(), 2);
    shared.reset();
    EXPECT_EQ(g_destroyed, 1);
}

TEST_F(RefcountedTest, LockTakesAReferenceOnlyWhileTheObjectLives)
{
    auto* fresh = new Probe;
    qel::weakptr<Probe> weak(fresh);
    EXPECT_FALSE(weak.lock()) << "never shared: nobody may own it through a weak pointer";
    qel::refptr<Probe> strong(fresh);
    {
        qel::refptr<Probe> locked = weak.lock();
        EXPECT_EQ(locked.get(), fresh);
        EXPECT_EQ(fresh->refCount(), 2);
    }
    strong.reset();
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_FALSE(weak.lock());
}

TEST_F(RefcountedTest, LockRacesSafelyWithTheLastRelease)
{
    // One thread drops the last reference while another locks through a weak
    // pointer: the object dies exactly once, and a locked reference keeps it alive.
    for (int round = 0; round < 2000; ++round) {
        qel::refptr<Probe> strong(new Probe);
        qel::weakptr<Probe> weak(strong.get());
        std::atomic<bool> go{false};
        int lockedCount = 1; // the count a locked reference saw; read after the join
        std::thread locker([&] {
            while (!go.load(std::memory_order_acquire)) {}
            if (qel::refptr<Probe> p = weak.lock())
                lockedCount = p->refCount();
        });
        go.store(true, std::memory_order_release);
        strong.reset();
        locker.join();
        ASSERT_GE(lockedCount, 1) << "round " << round;
        ASSERT_EQ(g_destroyed, round + 1);
    }
}

TEST_F(RefcountedTest, TheCountMovesToTheBlockWithTheFirstWeakReference)
{
    // The count an object had when its first weak reference was made, and
    // whether a reference had ever been taken, survive the move.
    for (int32_t held : {0, 1, 3}) {
        auto* p = new LazyProbe;
        for (int32_t i = 0; i < held; ++i)
            p->addRef();
        EXPECT_EQ(p->weakBlock(), nullptr) << "no weak reference yet, no block";
        qel::weakptr<LazyProbe> weak(p);
        ASSERT_NE(p->weakBlock(), nullptr);
        EXPECT_EQ(p->weakBlock(), weak.block());
        EXPECT_EQ(p->refCount(), held) << held;
        EXPECT_EQ(p->everShared(), held > 0) << held;
        EXPECT_EQ(bool(weak.lock()), held > 0) << "a never shared object is not owned through a weak pointer";
        EXPECT_EQ(p->refCount(), held) << "the locked reference is gone again";
        EXPECT_EQ(p->addRef(), held);
        EXPECT_TRUE(p->everShared());
        for (int32_t i = 0; i <= held; ++i)
            p->release();
        EXPECT_EQ(g_destroyed, 1) << held;
        EXPECT_EQ(weak.get(), nullptr);
        g_destroyed = 0;
    }
}

TEST_F(RefcountedTest, AnObjectMadeWithoutBlockHasNoneUntilWeaklyReferenced)
{
    EXPECT_NE(qel::refptr<Probe>(new Probe)->weakBlock(), nullptr) << "by default made with the object";
    qel::refptr<LazyProbe> a(new LazyProbe);
    EXPECT_EQ(a->weakBlock(), nullptr) << "counting alone makes no block";
    qel::refptr<LazyProbe> b = a;
    LazyProbe copy(*a);
    EXPECT_EQ(copy.refCount(), 0) << "a copy is a new object";
    EXPECT_NE(copy.weakBlock(), nullptr) << "made by the copy constructor, which takes the default";
    EXPECT_FALSE(copy.everShared());
    EXPECT_EQ(a->weakBlock(), nullptr);
    EXPECT_EQ(a->refCount(), 2);
}

TEST_F(RefcountedTest, AnEmbeddedBlockKeepsTheAllocationForItsWeakPointers)
{
    qel::weakptr<EmbeddedProbe> weak;
    {
        qel::refptr<EmbeddedProbe> strong(EmbeddedProbe::make());
        ASSERT_NE(strong->weakBlock(), nullptr) << "made with the object";
        EXPECT_EQ(static_cast<void*>(strong->weakBlock() + 1), static_cast<void*>(strong.get()));
        weak = qel::weakptr<EmbeddedProbe>(strong.get());
        EXPECT_EQ(weak.block(), strong->weakBlock());
        EXPECT_EQ(weak.lock(), strong);
        EXPECT_EQ(strong->refCount(), 1);
    }
    EXPECT_EQ(g_destroyed, 1);
    // The object's bytes are gone but its block is not (the address
    // sanitizer build checks both this read and the free below).
    EXPECT_EQ(weak.block()->holders.load(), 1);
    EXPECT_FALSE(weak.lock());
    EXPECT_EQ(weak.get(), nullptr);
    weak = qel::weakptr<EmbeddedProbe>();
    // Without weak pointers the allocation goes with the object.
    qel::refptr<EmbeddedProbe>(EmbeddedProbe::make()).reset();
    EXPECT_EQ(g_destroyed, 2);
}

TEST_F(RefcountedTest, AWeakReferenceTakenAfterExpirySeesTheObjectDead)
{
    delete new SelfExpiring;
    EXPECT_FALSE(SelfExpiring::sawItselfAlive);
    EXPECT_EQ(SelfExpiring::lateWeak.get(), nullptr);
    SelfExpiring::lateWeak = qel::weakptr<SelfExpiring>();
}

// The interleavings of the two hand-overs, forced at their pause points.
namespace interleave {

std::atomic<RefcountedPausePoint> g_point{RefcountedPausePoint::WeakBlockBuilt};
std::atomic<const void*> g_object{nullptr}; // only this object or block is held
std::atomic<bool> g_armed{false};           // holds the next pass only
std::atomic<bool> g_held{false};
std::atomic<bool> g_go{false};

void holdOnce(RefcountedPausePoint point, const void* object)
{
    if (point != g_point.load() || object != g_object.load() || !g_armed.exchange(false))
        return;
    g_held.store(true);
    while (!g_go.load())
        std::this_thread::yield();
}

/// Arms the hook for one pass of `point` by `object`; removed on destruction.
struct HoldOnce
{
    HoldOnce(RefcountedPausePoint point, const void* object)
    {
        g_point.store(point);
        g_object.store(object);
        g_held.store(false);
        g_go.store(false);
        g_armed.store(true);
        qel::PauseHook<RefcountedPausePoint>::set(&holdOnce);
    }
    ~HoldOnce() { qel::PauseHook<RefcountedPausePoint>::set(nullptr); }
    bool held() { return varnel::test::spinUntil([] { return g_held.load(); }); }
    void go() { g_go.store(true); }
};

} // namespace interleave

TEST_F(RefcountedTest, TwoThreadsMakingTheFirstWeakReferenceShareOneBlock)
{
    qel::refptr<LazyProbe> strong(new LazyProbe);
    interleave::HoldOnce hold(RefcountedPausePoint::WeakBlockBuilt, strong.get());
    qel::weakptr<LazyProbe> first;
    // Built its block, held before installing it.
    varnel::test::JoinedThread late([&] { hold.go(); }, [&] { first = qel::weakptr<LazyProbe>(strong.get()); });
    ASSERT_TRUE(hold.held());
    qel::weakptr<LazyProbe> second(strong.get());
    EXPECT_EQ(second.block(), strong->weakBlock()) << "installed while the other thread waits";
    hold.go();
    late.join();
    EXPECT_TRUE(first.sameObject(second)) << "the late thread frees its own block and takes the installed one";
    EXPECT_EQ(second.block()->holders.load(), 3);
    EXPECT_EQ(first.lock(), strong);
    strong.reset();
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_EQ(first.get(), nullptr);
    EXPECT_EQ(second.get(), nullptr);
}

TEST_F(RefcountedTest, ReferencesTakenAndDroppedWhileTheBlockIsInstalledAreKept)
{
    // The block read count 1; before it is installed another thread takes
    // two references and drops one: the installed block holds 2.
    auto* p = new LazyProbe;
    p->addRef();
    interleave::HoldOnce hold(RefcountedPausePoint::WeakBlockBuilt, p);
    qel::weakptr<LazyProbe> weak;
    varnel::test::JoinedThread installer([&] { hold.go(); }, [&] { weak = qel::weakptr<LazyProbe>(p); });
    ASSERT_TRUE(hold.held());
    p->addRef();
    p->addRef();
    p->release();
    hold.go();
    installer.join();
    EXPECT_EQ(p->refCount(), 2);
    p->release();
    EXPECT_EQ(g_destroyed, 0);
    EXPECT_TRUE(weak.lock());
    p->release();
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_FALSE(weak.lock());
}

TEST_F(RefcountedTest, LockHeldBeforeItsIncrementWhileTheLastReferenceGoes)
{
    // The locker read count 1; the owner drops the last reference and the
    // object is destroyed: the locker's increment fails and it gets nothing.
    // With the block in the object's allocation, that allocation must still
    // be there for the locker (the address sanitizer build checks).
    qel::refptr<EmbeddedProbe> strong(EmbeddedProbe::make());
    qel::weakptr<EmbeddedProbe> weak(strong.get());
    interleave::HoldOnce hold(RefcountedPausePoint::StrongCountRead, weak.block());
    bool locked = true;
    varnel::test::JoinedThread locker([&] { hold.go(); }, [&] { locked = bool(weak.lock()); });
    ASSERT_TRUE(hold.held());
    strong.reset();
    EXPECT_EQ(g_destroyed, 1);
    hold.go();
    locker.join();
    EXPECT_FALSE(locked);
    EXPECT_EQ(weak.block()->strong.load(), 0) << "a failed lock leaves no count behind";
}

TEST_F(RefcountedTest, LockHeldBeforeItsIncrementWhileAnotherReferenceIsTaken)
{
    // The locker read count 1; the count changes under it: it retries on
    // the new count and its reference keeps the object past the owner's.
    qel::refptr<Probe> strong(new Probe);
    qel::weakptr<Probe> weak(strong.get());
    interleave::HoldOnce hold(RefcountedPausePoint::StrongCountRead, weak.block());
    qel::refptr<Probe> locked;
    varnel::test::JoinedThread locker([&] { hold.go(); }, [&] { locked = weak.lock(); });
    ASSERT_TRUE(hold.held());
    qel::refptr<Probe> extra = strong;
    hold.go();
    locker.join();
    ASSERT_TRUE(locked);
    EXPECT_EQ(strong->refCount(), 3);
    strong.reset();
    extra.reset();
    EXPECT_EQ(g_destroyed, 0);
    locked.reset();
    EXPECT_EQ(g_destroyed, 1);
}

TEST_F(RefcountedTest, FirstWeakReferencesRaceWithCountingOnManyThreads)
{
    // Unforced: weak references made on some threads while others count.
    for (int round = 0; round < 50; ++round) {
        qel::refptr<LazyProbe> shared(new LazyProbe);
        std::atomic<bool> go{false};
        std::vector<qel::weakptr<LazyProbe>> weaks(4);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                while (!go.load(std::memory_order_acquire)) {}
                if (t % 2)
                    weaks[size_t(t)] = qel::weakptr<LazyProbe>(shared.get());
                for (int i = 0; i < 100; ++i) {
                    qel::refptr<LazyProbe> copy = shared;
                }
            });
        go.store(true, std::memory_order_release);
        for (auto& t : threads)
            t.join();
        ASSERT_EQ(shared->refCount(), 1) << round;
        ASSERT_TRUE(weaks[1].sameObject(weaks[3])) << round;
        shared.reset();
        ASSERT_EQ(g_destroyed, round + 1);
        ASSERT_EQ(weaks[1].get(), nullptr);
    }
}

} // namespace
