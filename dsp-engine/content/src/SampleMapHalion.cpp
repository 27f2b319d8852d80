#include "K7ContentManager/SampleMaps.h"

#include "K7ContentManager/ContentManager.h"

#include "MapPaths.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// The program chunk of an ".fxp" file starts at byte 60 with "HaPa"; the
// number at 64, plus 68, is the offset of the first record.
constexpr int64_t kHalionMagicOffset = 60;
constexpr int64_t kHalionFirstRecordField = 64;
constexpr int64_t kHalionFirstRecordBase = 68;
// Records are walked only while this many bytes lie past a record's start.
constexpr int64_t kHalionRecordTail = 1000;
constexpr int64_t kHalionRecordHeader = 8;

/// Where the zone fields of a sample record lie, relative to its data.
struct HalionLayout
{
    int64_t keys; // lowKey; highKey, lowVelocity, highVelocity follow 4 apart
    int64_t rootKey;
    int64_t keyTrackingOff;
    int64_t octave;
    int64_t coarseTune;
    int64_t fineTune;
    int64_t gain;
};

/// A record's data. Every read is checked against the record's size, so no
/// offset from the file reaches outside the record.
class HalionRecord
{
public:
    HalionRecord(const uint8_t* data, int64_t size) : m_data(data), m_size(size) {}

    int64_t size() const { return m_size; }

    bool byte(int64_t at, uint8_t* value) const
    {
        if (!fits(at, 1))
            return false;
        *value = m_data[at];
        return true;
    }
    bool u32(int64_t at, uint32_t* value) const
    {
        uint64_t v;
        if (!bigEndian(at, 4, &v))
            return false;
        *value = uint32_t(v);
        return true;
    }
    bool f32(int64_t at, float* value) const
    {
        uint32_t bits;
        if (!u32(at, &bits))
            return false;
        std::memcpy(value, &bits, 4);
        return true;
    }
    bool f64(int64_t at, double* value) const
    {
        uint64_t bits;
        if (!bigEndian(at, 8, &bits))
            return false;
        std::memcpy(value, &bits, 8);
        return true;
    }
    /// A zero-terminated text at `at`; *next is the byte after its zero.
    bool text(int64_t at, std::string* value, int64_t* next) const
    {
        if (!fits(at, 1))
            return false;
        const void* zero = std::memchr(m_data + at, 0, size_t(m_size - at));
        if (!zero)
            return false;
        const int64_t end = static_cast<const uint8_t*>(zero) - m_data;
        value->assign(reinterpret_cast<const char*>(m_data + at), size_t(end - at));
        *next = end + 1;
        return true;
    }

private:
    bool fits(int64_t at, int64_t n) const { return at >= 0 && at <= m_size - n; }
    bool bigEndian(int64_t at, int n, uint64_t* value) const
    {
        if (!fits(at, n))
            return false;
        uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            v = v << 8 | m_data[at + i];
        *value = v;
        return true;
    }

    const uint8_t* m_data;
    int64_t m_size;
};

struct HalionZone
{
    SampleZone zone;
    std::string samplePath;
};

/// The zone fields of a sample record; false when a field lies outside the
/// record or the zone cannot play (highest velocity 0, no positive gain, a
/// tune that is no number).
bool readHalionZone(const HalionRecord& record, HalionZone* out)
{
    uint32_t version = 0;
    std::string second;
    int64_t base = 0;
    if (!record.u32(0, &version) || !record.text(8, &out->samplePath, &base))
        return false;
    // The path may be followed by a second text; the fields come after both.
    uint8_t next = 0;
    if (record.byte(base, &next) && next != 0 && !record.text(base, &second, &base))
        return false;

    HalionLayout at;
    if (version < SampleMapHalion::kCompactVersion) {
        at = {base + 687, base + 715, base + 764, base + 700, base + 772, base + 616, base + 584};
    } else {
        // Located from the record's end: its size's low 16 bits, the upper
        // byte signed, less the 1312 - 1157 bytes that follow the keys.
        const int64_t s = int16_t(uint16_t(record.size() & 0xFFFF));
        at = {s - 1312 + 1157, base + 39, base + 52, base + 40, base + 44, base + 48, base + 0};
    }
    SampleZone& z = out->zone;
    uint8_t root = 0;
    uint32_t keyTrackingOff = 0;
    uint32_t octave = 0;
    uint32_t coarse = 0;
    float fine = 0.0f;
    double gain = 0.0;
    if (!record.byte(at.keys, &z.lowKey) || !record.byte(at.keys + 4, &z.highKey)
        || !record.byte(at.keys + 8, &z.lowVelocity) || !record.byte(at.keys + 12, &z.highVelocity)
        || !record.byte(at.rootKey, &root) || !record.u32(at.keyTrackingOff, &keyTrackingOff)
        || !record.u32(at.octave, &octave) || !record.u32(at.coarseTune, &coarse) || !record.f32(at.fineTune, &fine)
        || !record.f64(at.gain, &gain))
        return false;
    const double tune = (double(int32_t(octave)) - 5.0) * 12.0 + int32_t(coarse) + double(fine) * 2.0 - 1.0;
    if (z.highVelocity == 0 || !(gain > 0.0) || !std::isfinite(gain) || !std::isfinite(tune))
        return false;
    z.rootKey = keyTrackingOff != 0 ? 0 : root;
    constexpr double kMaxTune = ZonedSampleMap::kMaxTune;
    z.tune = float(std::clamp(tune, -kMaxTune, kMaxTune));
    z.gain = float(gain);
    return true;
}

// The candidate form that found a sample last, tried first for the next one:
// a program's samples all lie the same way. Kept for the whole program.
std::atomic<int> g_halionPathForm{0};

/// Loads a record's sample from the map's folder: its last folder and file
/// name, or the file name alone, each directly or under "Samples/", tried
/// starting with the form that worked last. Only names inside the map's
/// folder are tried.
K7ContentItem* loadHalionSample(const std::string& folder, std::string path, content* manager)
{
    std::replace(path.begin(), path.end(), '\\', '/');
    const size_t slash = path.rfind('/');
    const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    if (file.empty() || file == "." || file == ".." || !manager)
        return nullptr;
    std::string dir;
    if (slash != std::string::npos && slash > 0) {
        const size_t before = path.rfind('/', slash - 1);
        const size_t start = before == std::string::npos ? 0 : before + 1;
        dir = path.substr(start, slash - start);
    }
    const bool fileOnly = dir.empty() || dir == "samples" || dir == "Samples" || dir == "." || dir == "..";
    const std::string dirFile = fileOnly ? file : dir + "/" + file;
    const std::string candidates[4] = {folder + dirFile, folder + "Samples/" + dirFile, folder + file,
                                       folder + "Samples/" + file};
    const int first = g_halionPathForm.load(std::memory_order_relaxed);
    for (int i = 0; i < 4; ++i) {
        const int form = (first + i) % 4;
        K7ContentItem* item = manager->load(candidates[form].c_str(), K7Sharing::Shared, K7LoadMode::Normal);
        if (!item)
            continue;
        if (!item->isSample) {
            item->release();
            continue;
        }
        g_halionPathForm.store(form, std::memory_order_relaxed);
        return item;
    }
    return nullptr;
}

uint32_t readBigEndian32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

/// The zones of the program's sample records, in file order.
std::vector<SampleZone*> readHalion(const uint8_t* bytes, int64_t size, const std::string& folder, content* manager)
{
    std::vector<SampleZone*> zones;
    if (size < kHalionFirstRecordBase || std::memcmp(bytes + kHalionMagicOffset, "HaPa", 4) != 0)
        return zones;
    int64_t offset = int64_t(readBigEndian32(bytes + kHalionFirstRecordField)) + kHalionFirstRecordBase;
    while (offset < size - kHalionRecordTail) {
        const int64_t dataStart = offset + kHalionRecordHeader;
        const int64_t recordSize = readBigEndian32(bytes + offset + 4);
        if (recordSize > size - dataStart)
            break; // the record runs past the file
        if (std::memcmp(bytes + offset, "HaSm", 4) == 0) {
            HalionZone found;
            if (readHalionZone(HalionRecord(bytes + dataStart, recordSize), &found)) {
                found.zone.sample = loadHalionSample(folder, found.samplePath, manager);
                if (found.zone.sample)
                    zones.push_back(new SampleZone(found.zone));
            }
        }
        offset = dataStart + recordSize;
    }
    return zones;
}

} // namespace

SampleMapHalion::SampleMapHalion(const char* path, char* bytes, int32_t size, content* manager) : ZonedSampleMap(path)
{
    const std::unique_ptr<char[]> owned(bytes);
    if (!bytes || size <= 0)
        return;
    setZones(readHalion(reinterpret_cast<const uint8_t*>(bytes), size, k7maps::folderOf(path), manager));
}
