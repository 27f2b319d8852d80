// The gathering of what readers refused: every refusal is logged, and kept
// once by the gathering that lives while it is made, from any thread, up to
// the bound (the rest counted); the innermost of nested gatherings gathers,
// and none keeps what was refused outside its life.

#include "qelBase/Refusals.h"

#include "TestSupport/MessageCapture.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(Refusals, EachIsLoggedAndKeptOnceFromAnyThreadUpToTheBound)
{
    varnel::test::MessageCapture log;
    qel::RefusalGathering gathering;
    // Readers on threads of their own, each refusing its own items twice
    // (a reader asked again for the same item) while the others do.
    constexpr int kThreads = 4;
    constexpr int kEach = qel::RefusalGathering::kMaxKept;
    std::vector<std::thread> readers;
    for (int t = 0; t < kThreads; ++t)
        readers.emplace_back([t] {
            for (int round = 0; round < 2; ++round)
                for (int i = 0; i < kEach; ++i)
                    qel::refuse(QStringLiteral("item %1/%2 is not read: it is a FIFO").arg(t).arg(i));
        });
    for (std::thread& reader : readers)
        reader.join();

    EXPECT_EQ(log.warnings().size(), 2 * kThreads * kEach) << "every refusal is logged";
    QStringList kept = gathering.refusals();
    EXPECT_EQ(kept.size(), qel::RefusalGathering::kMaxKept);
    EXPECT_EQ(kept.removeDuplicates(), 0);
    for (const QString& refusal : kept)
        EXPECT_TRUE(log.warnings().contains(refusal)) << refusal.toStdString();
    // Whichever were kept, the rest are counted, and a repeat of a kept one
    // is not.
    EXPECT_EQ(gathering.more(), 2 * (kThreads * kEach - qel::RefusalGathering::kMaxKept));
}

TEST(Refusals, TheInnermostGatheringGathersAndNoneKeepsWhatCameOutsideItsLife)
{
    varnel::test::MessageCapture log;
    qel::refuse("before");
    qel::RefusalGathering outer;
    qel::refuse("outer 1");
    {
        qel::RefusalGathering inner;
        qel::refuse("inner");
        EXPECT_EQ(inner.refusals(), QStringList{"inner"});
    }
    qel::refuse("outer 2");
    EXPECT_EQ(outer.refusals(), (QStringList{"outer 1", "outer 2"}));
    EXPECT_EQ(outer.more(), 0);
    EXPECT_EQ(log.warnings(), (QStringList{"before", "outer 1", "inner", "outer 2"}));
}

} // namespace
