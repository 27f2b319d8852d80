#include "platform/heaptuning/HeapTuning.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <optional>
#include <string>
#include <vector>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

using platform::heapTunablesToRestartWith;
using platform::hugePageMode;

TEST(HeapTuning, TheModeIsTheBracketedWord)
{
    EXPECT_EQ(hugePageMode("always [madvise] never\n"), "madvise");
    EXPECT_EQ(hugePageMode("[always] madvise never\n"), "always");
    EXPECT_EQ(hugePageMode("always madvise [never]"), "never");
    EXPECT_EQ(hugePageMode(""), "");
    EXPECT_EQ(hugePageMode("always [madvise"), "");
}

TEST(HeapTuning, RestartsOnlyWhereTheHeapMustAskAndNobodyChoseOtherwise)
{
    struct Case
    {
        const char* mode;
        const char* tunables;
        const char* preload;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"madvise", nullptr, nullptr, std::string("glibc.malloc.hugetlb=1")},
        {"madvise", "", nullptr, std::string("glibc.malloc.hugetlb=1")},
        // Other tunables are kept.
        {"madvise", "glibc.malloc.tcache_count=0", nullptr,
         std::string("glibc.malloc.tcache_count=0:glibc.malloc.hugetlb=1")},
        // Set already, to any value: the restarted program, or the user's choice.
        {"madvise", "glibc.malloc.hugetlb=1", nullptr, std::nullopt},
        {"madvise", "glibc.malloc.hugetlb=0", nullptr, std::nullopt},
        // The heap gets huge pages anyway, or never.
        {"always", nullptr, nullptr, std::nullopt},
        {"never", nullptr, nullptr, std::nullopt},
        {"", nullptr, nullptr, std::nullopt},
        // A preloaded tool or allocator would not follow the restart.
        {"madvise", nullptr, "/usr/libexec/valgrind/vgpreload_core-amd64-linux.so", std::nullopt},
        {"madvise", nullptr, "", std::string("glibc.malloc.hugetlb=1")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " / " + (c.tunables ? c.tunables : "(unset)") + " / " +
                     (c.preload ? c.preload : "(unset)"));
        EXPECT_EQ(heapTunablesToRestartWith(c.mode, c.tunables, c.preload), c.expected);
    }
}

TEST(HeapTuning, ARealProgramRestartsOnceWithTheTunable)
{
    QFile enabled("/sys/kernel/mm/transparent_hugepage/enabled");
    const std::string mode =
        enabled.open(QIODevice::ReadOnly) ? hugePageMode(enabled.readAll().toStdString()) : std::string();
    QProcess probe;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("GLIBC_TUNABLES");
    environment.remove("LD_PRELOAD");
    probe.setProcessEnvironment(environment);
    probe.start(QStringLiteral(HEAP_TUNING_PROBE), QStringList());
    ASSERT_TRUE(probe.waitForFinished(30000));
    EXPECT_EQ(probe.exitCode(), 0);
    const QString printed = QString::fromUtf8(probe.readAllStandardOutput()).trimmed();
    EXPECT_EQ(printed.toStdString(), mode == "madvise" ? "glibc.malloc.hugetlb=1" : "") << "mode " << mode;
}

// Small blocks freed beyond what the thread's own cache keeps wait in the
// fast bins to be merged later; once the heap is set for the program's end,
// they are merged as they are freed, and those waiting are merged at once.
// In a child process, whose heap the setting may change.
TEST(HeapTuning, AtTheEndSmallBlocksFreedAreMergedAtOnce)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's heap is its own";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    GTEST_SKIP() << "a sanitizer's heap is its own";
#endif
#endif
    /// Exit codes of the child.
    enum Outcome { Merged = 0, NoneWaitedBefore = 1, WaitedAtTheEnd = 2, LeftWaiting = 3 };
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const auto freeSmallBlocks = [] {
            std::vector<void*> blocks;
            for (int i = 0; i < 1000; ++i)
                blocks.push_back(malloc(48));
            // Every other one: a freed block does not meet a freed
            // neighbour, which would merge it at once anyway.
            for (size_t i = 0; i < blocks.size(); i += 2)
                free(blocks[i]);
            return blocks;
        };
        const auto waiting = [] { return mallinfo2().fsmblks; };
        std::vector<void*> first = freeSmallBlocks();
        if (waiting() == 0)
            _exit(NoneWaitedBefore);
        platform::heapForTheEnd();
        if (waiting() != 0)
            _exit(LeftWaiting);
        std::vector<void*> second = freeSmallBlocks();
        _exit(waiting() == 0 ? Merged : WaitedAtTheEnd);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), Merged) << "1: none waited before, 2: blocks freed at the end waited, "
                                              "3: those waiting before were left";
}
