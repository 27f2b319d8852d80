#pragma once
// Writing bytes a test or a test tool made to a file, for a checker that
// reads them back with a parser of its own.

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include <unistd.h>

namespace varnel::test {

/// Writes `length` bytes to `path`, replacing what was there; false when any
/// step fails, a short write or a failed close included.
inline bool writeFileBytes(const std::string& path, const void* bytes, int length)
{
    if (!bytes || length < 0)
        return false;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(bytes, 1, std::size_t(length), f) == std::size_t(length);
    return std::fclose(f) == 0 && ok;
}

/// Writes `head`, a hole of zeros that takes no room on the disk, and `tail`
/// to `path`, `size` bytes in all (a file near a size bound costs nothing to
/// make); false when any step fails.
inline bool writeSparseFile(const std::string& path, std::string_view head, std::string_view tail, long long size)
{
    if (size < (long long)(head.size() + tail.size()))
        return false;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const long long tailAt = size - (long long)tail.size();
    const bool ok = std::fwrite(head.data(), 1, head.size(), f) == head.size() && std::fflush(f) == 0 &&
                    ::ftruncate(fileno(f), off_t(tailAt)) == 0 && std::fseek(f, long(tailAt), SEEK_SET) == 0 &&
                    std::fwrite(tail.data(), 1, tail.size(), f) == tail.size();
    return std::fclose(f) == 0 && ok;
}

} // namespace varnel::test
