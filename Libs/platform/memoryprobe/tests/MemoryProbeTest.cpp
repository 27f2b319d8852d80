// The status-file reader: the resident line in bytes, failures as no answer,
// and this process's own reading.

#include "platform/memoryprobe/MemoryProbe.h"

#include <gtest/gtest.h>

TEST(MemoryProbe, ParsesTheResidentLine)
{
    // The value is in kB and must come back times 1024, so 1244160 kB gives 1274019840 bytes. Zero
    // is a valid reading and differs from no answer, which a missing line, a non-number or another
    // unit gives.
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"Name:\tx\nVmPeak:\t  900 kB\nVmRSS:\t    1244160 kB\nVmData: 1 kB\n", 1244160ull * 1024},
        {"VmRSS:\t0 kB\n", 0},
        {"Name:\tx\n", std::nullopt},
        {"VmRSS:\tlots kB\n", std::nullopt},
        {"VmRSS:\t12 MB\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ProcStatusMemoryProbe::parseStatus(text), expected);
    }
}

TEST(MemoryProbe, ReadsThisProcessAndFailsOnAMissingFile)
{
    const std::optional<std::uint64_t> own = ProcStatusMemoryProbe().residentBytes();
    ASSERT_TRUE(own);
    // A figure left in kB would miss this bound for a process below 1 GiB.
    EXPECT_GT(*own, 1024u * 1024u);
    EXPECT_FALSE(ProcStatusMemoryProbe("/nonexistent/status").residentBytes());
}
