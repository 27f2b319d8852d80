#include "platform/heaptuning/HeapTuning.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <optional>
#include <string>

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
