// The message capture collects from every thread, sorts by kind, nests, and
// gives Qt's handler back when it ends.
#include "TestSupport/MessageCapture.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using varnel::test::MessageCapture;

namespace {

// Qt hands out the current handler only in exchange for another, so this installs the default one
// and at once puts the old one back. A message logged by another thread between the two calls
// would go to the default handler.
QtMessageHandler installedHandler()
{
    const QtMessageHandler current = qInstallMessageHandler(nullptr);
    qInstallMessageHandler(current);
    return current;
}

} // namespace

TEST(MessageCapture, SortsByKindAndFindsParts)
{
    MessageCapture log;
    qDebug("tick 1");
    qWarning("lost block 7 of take");
    qInfo("take saved");
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(log.messages(), (QStringList{"tick 1", "lost block 7 of take", "take saved"}));
    EXPECT_EQ(log.warnings(), QStringList{"lost block 7 of take"});
    EXPECT_EQ(log.messages(QtDebugMsg), QStringList{"tick 1"});
    // Every part must occur in the message: "take saved" holds "take" but not "block", so it is
    // left out.
    EXPECT_EQ(log.matching({"take", "block"}), QStringList{"lost block 7 of take"});
    EXPECT_TRUE(log.saw("saved"));
    EXPECT_FALSE(log.saw("missing"));
    log.clear();
    EXPECT_TRUE(log.messages().isEmpty());
}

TEST(MessageCapture, CollectsFromWorkerThreads)
{
    constexpr int Threads = 4;
    constexpr int PerThread = 200;
    MessageCapture log;
    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t)
        workers.emplace_back([t] {
            for (int i = 0; i < PerThread; ++i)
                qWarning("worker %d line %d", t, i);
        });
    // Reads while the workers write: the lock keeps the list whole.
    while (log.messages().size() < Threads * PerThread / 2)
        std::this_thread::yield();
    // The exact counts below, 4 * 200 = 800 in all, hold only once every worker has ended.
    for (std::thread& w : workers)
        w.join();
    EXPECT_EQ(log.warnings().size(), Threads * PerThread);
    EXPECT_EQ(log.matching({"worker 3 "}).size(), PerThread);
}

TEST(MessageCapture, NestsAndRestoresTheHandler)
{
    const QtMessageHandler before = installedHandler();
    {
        MessageCapture outer;
        qWarning("to the outer");
        {
            MessageCapture inner;
            qWarning("to the inner");
            EXPECT_EQ(inner.messages(), QStringList{"to the inner"});
        }
        qWarning("to the outer again");
        EXPECT_EQ(outer.messages(), (QStringList{"to the outer", "to the outer again"}));
    }
    // The line "to the outer again" showed that the inner capture gives back the outer one. This
    // shows that the outer gives back what was there before both.
    EXPECT_EQ(installedHandler(), before);
}
