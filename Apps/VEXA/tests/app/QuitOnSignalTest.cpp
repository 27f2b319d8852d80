// The quit signal's handler in this process: it leaves errno as the
// interrupted code had it, also when its own write fails (the socket pair
// full), and the descriptor it writes stays open while it runs, however the
// object goes meanwhile. A handler is held at its write by the pause point;
// the signals are raised on the thread that is to run the handler, so
// nothing else in the process takes them.

#include "startup/QuitOnSignal.h"

#include "TestSupport/Gate.h"
#include "TestSupport/JoinedThread.h"

#include <gtest/gtest.h>

#include <QScopeGuard>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace quitonsignaltest {

/// What the hooks below share with the test: atomics only, as they run in
/// a signal handler.
std::atomic<int> g_descriptor{-1};
std::atomic<bool> g_held{false};
std::atomic<bool> g_release{false};

/// Fills the socket pair before the handler writes to it, so its write
/// fails (and sets errno, as the filling's last write did).
void fillBeforeWriting(QuitSignalPoint, const void* descriptor)
{
    const int fd = *static_cast<const int*>(descriptor);
    g_descriptor = fd;
    char block[4096] = {};
    while (::write(fd, block, sizeof block) > 0) {
    }
    while (::write(fd, block, 1) > 0) {
    }
}

/// Holds the handler at its write until the test lets it go.
void holdBeforeWriting(QuitSignalPoint, const void* descriptor)
{
    g_descriptor = *static_cast<const int*>(descriptor);
    g_held = true;
    // Goes on by itself should the test be stuck elsewhere.
    const bool released = varnel::test::spinUntil([] { return g_release.load(); });
    (void)released;
}

TEST(QuitOnSignal, TheHandlerLeavesErrnoAsItWasWhenItsWriteFails)
{
    QuitOnSignal::catchSignals();
    auto quit = std::make_unique<QuitOnSignal>();
    QuitSignalPause::set(&fillBeforeWriting);
    const auto unhook = qScopeGuard([] { QuitSignalPause::set(nullptr); });
    g_descriptor = -1;

    errno = EDOM;
    ::raise(SIGTERM);
    const int after = errno;
    ASSERT_GE(g_descriptor.load(), 0) << "the handler never ran";
    EXPECT_EQ(after, EDOM) << "the handler changed errno to " << after;
    // Ran again on a full pair, the quit already waiting there.
    errno = ERANGE;
    ::raise(SIGTERM);
    EXPECT_EQ(errno, ERANGE);
}

TEST(QuitOnSignal, TheDescriptorARunningHandlerWritesStaysOpenWhenTheObjectGoes)
{
    QuitOnSignal::catchSignals();
    auto quit = std::make_unique<QuitOnSignal>();
    g_descriptor = -1;
    g_held = false;
    g_release = false;
    QuitSignalPause::set(&holdBeforeWriting);
    const auto unhook = qScopeGuard([] { QuitSignalPause::set(nullptr); });

    // A signal to a thread of its own: its handler is held at its write.
    varnel::test::JoinedThread signalled([] { g_release = true; }, [] { ::raise(SIGTERM); });
    ASSERT_TRUE(varnel::test::spinUntil([] { return g_held.load(); })) << "the handler never ran";

    // The object goes while the handler runs: the descriptor the handler
    // is about to write must still be the one it read.
    quit.reset();
    const int fd = g_descriptor;
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "the descriptor was closed under the running handler";
    g_release = true;
    signalled.join();
}

} // namespace quitonsignaltest
