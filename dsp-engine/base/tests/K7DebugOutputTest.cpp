// The debug text's output thread as the audio thread meets it: started with
// the program rather than by the first thread that prints, and never woken by
// a system call of the printing thread.
#include "K7Base/k7Debug.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <fstream>
#include <string>
#include <thread>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace k7_debug_output_test {

std::atomic<pid_t> g_outputThread{0};
std::atomic<int> g_linesSeen{0};

void noteOutputThread(const char*)
{
    g_outputThread.store(gettid());
    g_linesSeen.fetch_add(1);
}

/// The output thread's id, from a line it writes.
pid_t outputThread()
{
    k7SetDebugSink(noteOutputThread);
    k7DebugPrint(0, "where is the output thread?");
    k7DebugFlush();
    return g_outputThread.load();
}

/// Waits (bounded) until the thread sleeps in the kernel, state 'S'.
bool waitUntilAsleep(pid_t tid)
{
    const std::string statPath = "/proc/self/task/" + std::to_string(tid) + "/stat";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat(statPath);
        std::string line;
        std::getline(stat, line);
        // "tid (name) S ...": the state follows the name's closing parenthesis.
        const size_t close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S')
            return true;
        std::this_thread::yield();
    }
    return false;
}

#if defined(__x86_64__)
/// Traps, on the thread that installs it and only there, the system calls by
/// which a thread can wake another one (futex, write, tgkill), counting them
/// for that thread. A trapped call is skipped and answers success: 0 waiters
/// woken, every byte written.
class WakeCallTrap
{
public:
    /// False when the kernel refuses the filter here.
    static bool install()
    {
        struct sigaction action = {};
        action.sa_sigaction = &onTrap;
        action.sa_flags = SA_SIGINFO;
        if (sigaction(SIGSYS, &action, nullptr) != 0)
            return false;
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_futex, 3, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 2, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_tgkill, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        };
        sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
               prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
    }
    static int trapped() { return t_trapped; }

private:
    static void onTrap(int, siginfo_t* info, void* context)
    {
        ++t_trapped;
        auto* registers = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
        registers[REG_RAX] = info->si_syscall == __NR_write ? registers[REG_RDX] : 0;
    }
    static inline thread_local int t_trapped = 0;
};
#endif

// A real-time printer must not lend the output thread its priority, which it
// would if its first line started that thread. The printer here runs at a
// lower priority than the program (nice + 5, which anybody may set).
TEST(K7DebugOutput, TheOutputThreadDoesNotTakeThePriorityOfTheFirstPrinter)
{
    errno = 0;
    const int programNice = getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    const int printerNice = programNice + 5 > 19 ? 19 : programNice + 5;
    if (printerNice == programNice)
        GTEST_SKIP() << "the program already runs at the lowest priority";

    int niceWhilePrinting = programNice;
    std::thread printer([&] {
        setpriority(PRIO_PROCESS, 0, printerNice);
        niceWhilePrinting = getpriority(PRIO_PROCESS, 0);
        outputThread();
    });
    printer.join();
    ASSERT_EQ(niceWhilePrinting, printerNice);
    const pid_t output = g_outputThread.load();
    ASSERT_NE(output, 0);
    errno = 0;
    EXPECT_EQ(getpriority(PRIO_PROCESS, output), programNice);
    k7SetDebugSink(nullptr);
}

// Printing a line makes no system call that wakes the output thread, even
// when that thread sleeps: the audio thread prints too.
TEST(K7DebugOutput, PrintingWakesTheOutputThreadWithoutASystemCall)
{
#if !defined(__x86_64__)
    GTEST_SKIP() << "the system call trap reads x86-64 registers";
#else
    const pid_t output = outputThread();
    ASSERT_NE(output, 0);
    ASSERT_TRUE(waitUntilAsleep(output)) << "the output thread never went to sleep";
    const int seenBefore = g_linesSeen.load();

    bool installed = false;
    int trapped = -1;
    std::thread printer([&] {
        installed = WakeCallTrap::install();
        if (!installed)
            return;
        for (int i = 0; i < 8; ++i)
            k7DebugPrint(0, "line %d", i);
        trapped = WakeCallTrap::trapped();
    });
    printer.join();
    if (!installed)
        GTEST_SKIP() << "no seccomp filter allowed here";
    EXPECT_EQ(trapped, 0) << "system calls that could wake a thread, made while printing";

    k7DebugFlush();
    EXPECT_EQ(g_linesSeen.load() - seenBefore, 8) << "the lines still reach the output";
    k7SetDebugSink(nullptr);
#endif
}

} // namespace k7_debug_output_test
