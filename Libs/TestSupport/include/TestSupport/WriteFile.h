#pragma once
// Writing bytes a test or a test tool made to a file, for a checker that
// reads them back with a parser of its own.

#include <cstddef>
#include <cstdio>
#include <string>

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

} // namespace varnel::test
