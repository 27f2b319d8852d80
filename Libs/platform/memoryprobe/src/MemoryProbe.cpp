/*
 * Takes the process's resident size from a status text. residentBytes reads at most 4095 bytes of
 * the file and parseStatus searches them line by line. A file that cannot be opened, a missing
 * line, a missing number and a unit other than kB all end as nullopt, so a caller can tell them
 * from a size of zero.
 */
#include "platform/memoryprobe/MemoryProbe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

ProcStatusMemoryProbe::ProcStatusMemoryProbe(const char* statusFile) : m_statusFile(statusFile) {}

std::optional<std::uint64_t> ProcStatusMemoryProbe::residentBytes()
{
    // A plain read into a fixed buffer: the query runs every tick.
    std::FILE* file = std::fopen(m_statusFile, "r");
    if (!file)
        return std::nullopt;
    char text[4096];
    const std::size_t length = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[length] = '\0';
    return parseStatus(text);
}

std::optional<std::uint64_t> ProcStatusMemoryProbe::parseStatus(const char* text)
{
    const char* line = text;
    while (line && *line) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) {
            char* end = nullptr;
            const unsigned long long kib = std::strtoull(line + 6, &end, 10);
            if (end == line + 6)
                return std::nullopt;
            while (*end == ' ' || *end == '\t')
                ++end;
            if (std::strncmp(end, "kB", 2) != 0)
                return std::nullopt;
            // For example, "VmRSS: 2048 kB" gives 2048 * 1024 = 2097152 bytes.
            return static_cast<std::uint64_t>(kib) * 1024u;
        }
        line = std::strchr(line, '\n');
        if (line)
            ++line;
    }
    return std::nullopt;
}
