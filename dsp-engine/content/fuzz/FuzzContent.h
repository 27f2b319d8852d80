#pragma once
// A content manager for the map fuzz targets that never touches the disk:
// every path ending in ".wav" opens as the same small WAV file held in
// memory, every path ending in ".sfz" or ".fxp" as the map being fuzzed
// (so zones that name maps, the map itself among them, load through the
// manager as they would from files), every other path is missing. Maps then
// make zones from whatever the fuzzer writes, and their samples are shared,
// aged and unloaded as in the program.

#include "K7ContentManager/ContentManager.h"
#include "K7ContentManager/SampleMaps.h"

#include "K7Base/K7File.h"
#include "K7Engine/K7PathHandler.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace fuzzcontent {

/// 16 frames of 16-bit mono silence at 44.1 kHz.
inline const std::string& tinyWav()
{
    static const std::string wav = [] {
        auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
        auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
        const std::string fmt = u16(1) + u16(1) + u32(44100) + u32(88200) + u16(2) + u16(16);
        const std::string data(32, '\0');
        return "RIFF" + u32(uint32_t(4 + 8 + fmt.size() + 8 + data.size())) + "WAVE" + "fmt " + u32(16) + fmt
               + "data" + u32(32) + data;
    }();
    return wav;
}

/// The bytes of the map being fuzzed; set before the map is built.
inline std::string& currentMap()
{
    static std::string map;
    return map;
}

class MemoryFile : public K7File
{
public:
    explicit MemoryFile(const std::string& bytes) : m_bytes(bytes) {}
    int64_t length() const override { return int64_t(m_bytes.size()); }
    int64_t position() const override { return m_position; }
    bool seek(int64_t offset) override
    {
        if (offset < 0 || offset > length())
            return false;
        m_position = offset;
        return true;
    }
    int read(void* buffer, int n) override
    {
        const int64_t count = std::max<int64_t>(0, std::min<int64_t>(n, length() - m_position));
        std::memcpy(buffer, m_bytes.data() + m_position, size_t(count));
        m_position += count;
        return int(count);
    }
    bool write(const void*, int) override { return false; }

private:
    const std::string& m_bytes;
    int64_t m_position = 0;
};

class MemoryPathHandler : public K7PathHandler
{
public:
    bool resolve(char*, int) override { return false; }
    K7File* open(const char* path) override
    {
        const size_t n = std::strlen(path);
        if (n < 4)
            return nullptr;
        const char* extension = path + n - 4;
        if (std::strcmp(extension, ".wav") == 0)
            return new MemoryFile(tinyWav());
        if (std::strcmp(extension, ".sfz") == 0 || std::strcmp(extension, ".fxp") == 0)
            return new MemoryFile(currentMap());
        return nullptr;
    }
    const char* lookup(const char*) override { return nullptr; }
};

/// A manager over the memory files (installs the handler factory once).
inline content* makeManager()
{
    k7PathHandlerFactory = []() -> K7PathHandler* { return new MemoryPathHandler; };
    return new content;
}

/// Checks a map the way players use it, then lets everything age out.
inline void exercise(content& manager, ZonedSampleMap* map)
{
    int previous = -1;
    for (SampleZone* zone = map->zones(); zone; zone = zone->next) {
        const int order = zone->lowKey * 128 + zone->lowVelocity;
        if (order < previous || !zone->sample || !zone->sample->isSample)
            __builtin_trap();
        previous = order;
    }
    for (int key = 0; key < 128; key += 7) {
        if (SampleZone* zone = map->zoneFor(key, 100)) {
            if (key < zone->lowKey || key > zone->highKey)
                __builtin_trap();
        }
    }
    delete map;
    // Each level of nested maps gives its items back five passes after the
    // level above it.
    constexpr int kPasses = 6 * (content::kMaxMapNesting + 2);
    for (int pass = 0; pass < kPasses && manager.sharedItems(); ++pass)
        manager.idle();
    if (manager.sharedItems())
        __builtin_trap(); // every sample was given back
}

} // namespace fuzzcontent
