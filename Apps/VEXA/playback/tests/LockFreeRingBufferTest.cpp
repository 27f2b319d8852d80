#include "handover/LockFreeRingBuffer.h"

#include "TestSupport/AllocationCounter.h"
#include "TestSupport/Gate.h"
#include "TestSupport/JoinedThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

namespace ringtest {

using qelUtils::thread::LockFreeRingBuffer;
using qelUtils::thread::RingPausePoint;

std::vector<uint8_t> bytes(int count, int first)
{
    std::vector<uint8_t> v(count);
    std::iota(v.begin(), v.end(), static_cast<uint8_t>(first));
    return v;
}

/// Holds the thread that passes the chosen point of the chosen ring until
/// the test lets it go. One gate per test; the hook is a plain function.
struct Gate
{
    std::atomic<int> point{-1};
    std::atomic<const void*> ring{nullptr};
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};

    /// Whether a thread got held, within the hand-over deadline.
    bool waitHeld() const
    {
        return varnel::test::spinUntil([this] { return held.load(std::memory_order_acquire); });
    }
};
Gate* gate = nullptr;

void holdAtGate(RingPausePoint point, const void* ring)
{
    if (!gate || int(point) != gate->point.load() || ring != gate->ring.load())
        return;
    gate->point.store(-1); // once
    gate->held.store(true, std::memory_order_release);
    // A thread never let go goes on by itself once the deadline passed.
    if (!varnel::test::spinUntil([] { return gate->release.load(std::memory_order_acquire); }))
        ADD_FAILURE() << "a thread held in the ring was never let go";
}

/// Installs the gate for one test and removes it again.
struct GateScope
{
    Gate g;
    GateScope(RingPausePoint point, const void* ring)
    {
        g.point = int(point);
        g.ring = ring;
        gate = &g;
        qelUtils::thread::RingPause::set(&holdAtGate);
    }
    ~GateScope()
    {
        qelUtils::thread::RingPause::set(nullptr);
        gate = nullptr;
    }
};

// The tests live in the namespace too, so that its helpers need no
// qualification and stay out of the other test files' way.

TEST(LockFreeRingBuffer, WriteOfExactlyTheFreeSpaceFitsOneByteMoreDoesNot)
{
    LockFreeRingBuffer ring(16);
    const auto data = bytes(17, 1);
    ASSERT_TRUE(ring.write(data.data(), 10));
    EXPECT_FALSE(ring.write(data.data(), 7));
    EXPECT_EQ(ring.fillCount(), 10) << "a refused write changes nothing";
    EXPECT_TRUE(ring.write(data.data(), 6));
    EXPECT_EQ(ring.freeSpace(), 0);
    EXPECT_EQ(ring.fillCount(), 16);
}

TEST(LockFreeRingBuffer, UnitsThatCrossTheEndComeBackIntact)
{
    // Sizes chosen so that units straddle the end of the array at every
    // offset, in both write forms.
    LockFreeRingBuffer ring(23);
    int first = 0;
    for (int round = 0; round < 60; ++round) {
        const int size = 1 + round % 13;
        const auto data = bytes(size, first);
        if (round % 2) {
            const uint32_t split = uint32_t(size) / 2;
            const LockFreeRingBuffer::Part parts[] = {{data.data(), split},
                                                      {data.data() + split, uint32_t(size) - split}};
            ASSERT_TRUE(ring.writeParts(parts, 2));
        } else {
            ASSERT_TRUE(ring.write(data.data(), size));
        }
        std::vector<uint8_t> back(size);
        ASSERT_TRUE(ring.read(back.data(), size));
        ASSERT_EQ(back, data) << "round " << round;
        first += size;
    }
    EXPECT_EQ(ring.fillCount(), 0);
}

TEST(LockFreeRingBuffer, PeekLeavesTheBytesReadTakesThemAndTooLargeReadsChangeNothing)
{
    LockFreeRingBuffer ring(8);
    const auto data = bytes(5, 40);
    ASSERT_TRUE(ring.write(data.data(), 5));
    std::vector<uint8_t> a(5), b(5), c(5), big(6);
    EXPECT_FALSE(ring.read(big.data(), 6));
    EXPECT_FALSE(ring.peek(big.data(), 6));
    EXPECT_EQ(ring.fillCount(), 5);
    ASSERT_TRUE(ring.peek(a.data(), 5));
    ASSERT_TRUE(ring.peek(b.data(), 5));
    ASSERT_TRUE(ring.read(c.data(), 5));
    EXPECT_EQ(a, data);
    EXPECT_EQ(b, data);
    EXPECT_EQ(c, data);
    EXPECT_EQ(ring.freeSpace(), 8);
}

TEST(LockFreeRingBuffer, PartsThatDoNotFitTogetherQueueNothing)
{
    LockFreeRingBuffer ring(10);
    const auto data = bytes(8, 0);
    const LockFreeRingBuffer::Part parts[] = {{data.data(), 6}, {data.data(), 6}};
    EXPECT_FALSE(ring.writeParts(parts, 2));
    EXPECT_EQ(ring.fillCount(), 0);
}

TEST(LockFreeRingBuffer, ReaderNeverSeesBytesTheWriterHasNotCountedYet)
{
    LockFreeRingBuffer ring(32);
    GateScope scope(RingPausePoint::WriteCopied, &ring);
    const auto data = bytes(12, 7);
    varnel::test::JoinedThread writer([&] { scope.g.release.store(true); }, [&] { ring.write(data.data(), 12); });
    ASSERT_TRUE(scope.g.waitHeld());
    // The bytes sit in the array but are not counted: nothing to read yet.
    std::vector<uint8_t> back(12);
    EXPECT_EQ(ring.fillCount(), 0);
    EXPECT_FALSE(ring.peek(back.data(), 1));
    scope.g.release.store(true);
    writer.join();
    ASSERT_TRUE(ring.read(back.data(), 12));
    EXPECT_EQ(back, data);
}

TEST(LockFreeRingBuffer, WriterNeverOverwritesBytesTheReaderIsStillCopying)
{
    LockFreeRingBuffer ring(16);
    const auto first = bytes(16, 100);
    ASSERT_TRUE(ring.write(first.data(), 16));
    GateScope scope(RingPausePoint::ReadCopied, &ring);
    std::vector<uint8_t> back(16);
    varnel::test::JoinedThread reader([&] { scope.g.release.store(true); }, [&] { ring.read(back.data(), 16); });
    ASSERT_TRUE(scope.g.waitHeld());
    // The reader has its copy but has not handed the room back.
    const auto second = bytes(4, 1);
    EXPECT_FALSE(ring.write(second.data(), 4));
    scope.g.release.store(true);
    reader.join();
    EXPECT_EQ(back, first);
    EXPECT_TRUE(ring.write(second.data(), 4));
}

TEST(LockFreeRingBuffer, TwoThreadsHandOverEveryUnitInOrderAndTheWriterNeverAllocates)
{
    // The writer queues numbered units of varying size (a 4-byte sequence
    // number, then that many bytes derived from it); the reader checks each.
    constexpr uint32_t kUnits = 20000;
    LockFreeRingBuffer ring(1000);
    std::atomic<bool> readerGaveUp{false};
    std::atomic<long> writerAllocations{-1};

    std::thread writer([&] {
        uint8_t payload[64];
        varnel::test::CountAllocations count;
        for (uint32_t seq = 0; seq < kUnits && !readerGaveUp.load();) {
            const uint32_t size = seq % 61;
            for (uint32_t i = 0; i < size; ++i)
                payload[i] = static_cast<uint8_t>(seq + i);
            const LockFreeRingBuffer::Part parts[] = {{&seq, 4}, {payload, size}};
            if (ring.writeParts(parts, 2))
                ++seq;
            else
                std::this_thread::yield();
        }
        writerAllocations = count.count() + count.frees();
    });

    // Answers the first unit that came back wrong or never came (within
    // the hand-over deadline of the one before), or kUnits.
    const auto readAll = [&]() -> uint32_t {
        uint8_t payload[64];
        auto until = std::chrono::steady_clock::now() + varnel::test::kHandOverLimit;
        for (uint32_t expected = 0; expected < kUnits;) {
            uint32_t seq = 0;
            if (!ring.peek(&seq, 4)) {
                if (std::chrono::steady_clock::now() >= until)
                    return expected;
                std::this_thread::yield();
                continue;
            }
            until = std::chrono::steady_clock::now() + varnel::test::kHandOverLimit;
            const uint32_t size = seq % 61;
            // The unit came in as one: all of its bytes are there with its number.
            if (seq != expected || ring.fillCount() < int32_t(4 + size))
                return expected;
            ring.read(&seq, 4);
            ring.read(payload, size);
            for (uint32_t i = 0; i < size; ++i) {
                if (payload[i] != static_cast<uint8_t>(seq + i))
                    return expected;
            }
            ++expected;
        }
        return kUnits;
    };
    const uint32_t reached = readAll();
    readerGaveUp = true;
    writer.join();
    EXPECT_EQ(reached, kUnits) << "the unit numbered here came back wrong";
    EXPECT_EQ(varnel::test::uncountedAllocationKinds(), "");
    EXPECT_EQ(writerAllocations.load(), 0);
}

} // namespace ringtest
