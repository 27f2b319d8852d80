#pragma once
// The process's resident memory (its working set), asked for on every idle
// tick. A failed query answers std::nullopt; callers count it as no memory
// in use.
//
// Threads: any; one probe is used by one thread at a time.

#include <cstdint>
#include <optional>

class MemoryProbe
{
public:
    virtual ~MemoryProbe() = default;
    /// Resident bytes of this process.
    virtual std::optional<std::uint64_t> residentBytes() = 0;
};

/// Reads "VmRSS" from "/proc/self/status" (or the file given, for tests).
class ProcStatusMemoryProbe : public MemoryProbe
{
public:
    explicit ProcStatusMemoryProbe(const char* statusFile = "/proc/self/status");
    std::optional<std::uint64_t> residentBytes() override;
    /// The "VmRSS" line of a status text, in bytes; nullopt when absent or bad.
    static std::optional<std::uint64_t> parseStatus(const char* text);

private:
    const char* m_statusFile;
};

/// Answers what a test set; nullopt is a failed query.
class FakeMemoryProbe : public MemoryProbe
{
public:
    std::optional<std::uint64_t> residentBytes() override { return bytes; }
    void setMiB(double mib) { bytes = static_cast<std::uint64_t>(mib * 1048576.0); }
    std::optional<std::uint64_t> bytes = 0;
};
