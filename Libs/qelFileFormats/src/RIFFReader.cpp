#include "qelFileFormats/RIFFReader.h"

#include <algorithm>
#include <cstdint>
#include <istream>
#include <map>

RIFFReader::RIFFReader(std::istream& stream) : m_stream(stream) {}

uint32_t RIFFReader::readFourCC()
{
    unsigned char b[4];
    m_stream.read(reinterpret_cast<char*>(b), 4);
    if (m_stream.gcount() < 4)
        return 0;
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

namespace {
/// Little-endian 32-bit field; leaves the stream failed when it comes short.
uint32_t readU32(std::istream& in)
{
    unsigned char b[4];
    in.read(reinterpret_cast<char*>(b), 4);
    if (in.gcount() < 4)
        return 0;
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

uint64_t loadU64(const unsigned char* b, bool bigEndian)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v |= uint64_t(b[bigEndian ? 7 - i : i]) << (8 * i);
    return v;
}

uint32_t loadU32(const unsigned char* b, bool bigEndian)
{
    return bigEndian ? uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3])
                     : uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// A 32-bit size field of all ones: the real size is elsewhere ("ds64").
constexpr uint32_t kSizeInDs64 = 0xFFFFFFFFu;
// The CAF size that means "up to the end of the file".
constexpr int64_t kCafSizeUnknown = -1;
// A chunk-size table entry of "ds64": id, 64-bit size.
constexpr int kDs64EntryBytes = 12;
// "ds64" body: RIFF size, data size, sample count (64-bit each), table length.
constexpr int kDs64FixedBytes = 28;

/// The 64-bit sizes an RF64 file's "ds64" chunk gives.
struct Ds64Sizes
{
    int64_t data = -1;
    std::map<uint32_t, int64_t> others;

    void read(std::istream& in, const RIFFReader::RiffChunk& chunk)
    {
        if (chunk.size < kDs64FixedBytes)
            return;
        unsigned char fixed[kDs64FixedBytes];
        in.seekg(std::streamoff(chunk.dataStart));
        in.read(reinterpret_cast<char*>(fixed), kDs64FixedBytes);
        if (in.gcount() < kDs64FixedBytes)
            return;
        data = int64_t(loadU64(fixed + 8, false) & INT64_MAX);
        // The table is bounded by the chunk, not by its own count.
        const int64_t entries = std::min<int64_t>(loadU32(fixed + 24, false), (chunk.size - kDs64FixedBytes) / kDs64EntryBytes);
        for (int64_t i = 0; i < entries; ++i) {
            unsigned char e[kDs64EntryBytes];
            in.read(reinterpret_cast<char*>(e), kDs64EntryBytes);
            if (in.gcount() < kDs64EntryBytes)
                return;
            others[loadU32(e, true)] = int64_t(loadU64(e + 4, false) & INT64_MAX);
        }
    }

    int64_t sizeOf(uint32_t id, int64_t stored) const
    {
        if (stored != kSizeInDs64)
            return stored;
        if (id == RIFFReader::fourCC("data"))
            return data >= 0 ? data : stored;
        const auto it = others.find(id);
        return it != others.end() ? it->second : stored;
    }
};

int64_t paddedSize(RIFFReader::Layout layout, int64_t size)
{
    switch (layout) {
    case RIFFReader::Layout::Caf: return size;
    case RIFFReader::Layout::Wave64: return (size + 7) & ~int64_t(7);
    default: return size + (size & 1);
    }
}
} // namespace

int RIFFReader::readChunkHeader(std::istream& stream, Layout layout, int64_t position, RiffChunk& chunk)
{
    unsigned char b[24];
    const int length = layout == Layout::Caf ? 12 : (layout == Layout::Wave64 ? 24 : 8);
    stream.clear();
    stream.seekg(std::streamoff(position));
    stream.read(reinterpret_cast<char*>(b), length);
    if (!stream || stream.gcount() < length)
        return 0;
    chunk.id = loadU32(b, true);
    chunk.dataStart = position + length;
    switch (layout) {
    case Layout::Caf: chunk.size = int64_t(loadU64(b + 4, true)); break;
    // Wave64 counts the header in the size; a size below 24 comes out negative.
    case Layout::Wave64: chunk.size = int64_t(loadU64(b + 16, false) & INT64_MAX) - 24; break;
    case Layout::Form: chunk.size = loadU32(b + 4, true); break;
    default: chunk.size = loadU32(b + 4, false); break;
    }
    return length;
}

RIFFReader::WalkEnd RIFFReader::walk(std::istream& stream, Layout layout, int64_t begin, int64_t length,
                                     ChunkVisitor& visitor)
{
    // The outermost walk starts the count; a walk a visit makes counts on.
    if (visitor.m_walks == 0)
        visitor.m_count = ChunkCount();
    struct Nested
    {
        explicit Nested(int& walks) : m_walks(walks) { ++m_walks; }
        ~Nested() { --m_walks; }
        int& m_walks;
    } nested(visitor.m_walks);
    Ds64Sizes ds64;
    int64_t position = begin;
    int64_t n = length;
    while (n > 8) {
        if (!visitor.m_count.take())
            return WalkEnd::TooManyChunks;
        RiffChunk chunk;
        const int header = readChunkHeader(stream, layout, position, chunk);
        if (header == 0)
            return WalkEnd::Corrupt;
        n -= header;
        if (layout == Layout::Rf64)
            chunk.size = ds64.sizeOf(chunk.id, chunk.size);
        if (layout == Layout::Caf && chunk.size == kCafSizeUnknown)
            chunk.size = n;
        if (chunk.size < 0 || chunk.size > n)
            return WalkEnd::Corrupt;
        if (layout == Layout::Rf64 && chunk.id == fourCC("ds64"))
            ds64.read(stream, chunk);
        if (!visitor.visit(chunk))
            return visitor.m_count.over() ? WalkEnd::TooManyChunks : WalkEnd::Stopped;
        const int64_t advance = paddedSize(layout, chunk.size);
        n -= advance;
        position = chunk.dataStart + advance;
    }
    return WalkEnd::Complete;
}

bool RIFFReader::readHeader()
{
    if (readFourCC() != fourCC("RIFF"))
        return false;
    m_riffSize = readU32(m_stream);
    formType = readFourCC();
    return bool(m_stream);
}

bool RIFFReader::readChunk(int64_t position, int64_t& next)
{
    RiffChunk chunk;
    if (readChunkHeader(m_stream, Layout::Riff, position, chunk) == 0)
        return false;
    m_chunkList.push_back(chunk);
    m_chunkMap[chunk.id] = chunk;
    // RIFF pads a chunk of odd size with one byte.
    next = chunk.dataStart + chunk.size + (chunk.size & 1);
    return true;
}

bool RIFFReader::parse()
{
    m_chunkList.clear();
    m_chunkMap.clear();
    m_tooManyChunks = false;
    m_stream.clear();
    m_stream.seekg(0, std::ios::end);
    const std::streamoff end = m_stream.tellg();
    if (end < 0)
        return false;
    m_fileLength = end;
    m_stream.seekg(0);
    if (!m_stream || !readHeader())
        return false;
    // A chunk header needs eight bytes; up to four stray bytes at the end are
    // ignored, five to seven make the last header come short.
    int64_t position = 12;
    ChunkCount count;
    while (position < m_fileLength - 4) {
        if (!count.take()) {
            m_tooManyChunks = true;
            return false;
        }
        int64_t next = 0;
        if (!readChunk(position, next))
            return false;
        if (next >= m_fileLength)
            break;
        m_stream.seekg(std::streamoff(next));
        if (!m_stream)
            return false;
        position = next;
    }
    return true;
}
