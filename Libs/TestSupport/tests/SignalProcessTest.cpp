// A program the test started and that has ended is signalled through its
// id, which QProcess gives as 0 by then: nothing is sent, and the caller's
// process group hears nothing. The check runs in a child process that leads
// a group of its own, so that a missing guard signals that child alone,
// which tells it by its exit code. A running program is signalled as asked.
#include "TestSupport/SignalProcess.h"

#include <gtest/gtest.h>

#include <QProcess>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t g_heard = 0;

void hear(int)
{
    g_heard = 1;
}

/// Exit codes of the child.
enum Outcome { NothingHeard = 0, SignalSent = 1, GroupHeard = 2, NoGroup = 3 };

TEST(SignalProcess, AnEndedProgramIsSignalledNothingAndTheCallersGroupHearsNothing)
{
    QProcess ended;
    ended.start("true", QStringList());
    ASSERT_TRUE(ended.waitForFinished(30000));
    const qint64 id = ended.processId();
    ASSERT_EQ(id, 0) << "QProcess gives an ended program's id as 0";

    // Only calls a signal handler may make, after the fork.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setpgid(0, 0) != 0)
            ::_exit(NoGroup);
        struct sigaction action = {};
        action.sa_handler = hear;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGUSR1, &action, nullptr);
        const bool sent = varnel::test::signalProcess(id, SIGUSR1);
        // A signal sent to the group reaches this process before kill
        // returns.
        ::_exit(g_heard ? GroupHeard : sent ? SignalSent : NothingHeard);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), NothingHeard) << "1: said sent, 2: the caller's group was signalled";

    QProcess running;
    running.start("sleep", {"30"});
    ASSERT_TRUE(running.waitForStarted(30000));
    EXPECT_TRUE(varnel::test::signalProcess(running.processId(), SIGTERM));
    ASSERT_TRUE(running.waitForFinished(30000));
    EXPECT_EQ(running.exitStatus(), QProcess::CrashExit) << "ended by the signal";
}

} // namespace
