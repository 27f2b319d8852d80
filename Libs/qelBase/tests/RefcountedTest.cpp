#include "qelBase/Refcounted.h"

#include <gtest/gtest.h>

#include <atomic>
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
        b = b;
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

} // namespace
