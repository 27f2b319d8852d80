#pragma once
// Paths of the samples a map names, shared by the map readers.

#include <string>

namespace k7maps {

/// Everything up to and including the last "/" or "\" of path: the folder
/// relative sample names start from ("" when path has none).
inline std::string folderOf(const char* path)
{
    const std::string p(path ? path : "");
    const size_t slash = p.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

} // namespace k7maps
