#include "qelFileFormats/RIFFReader.h"

#include <istream>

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
} // namespace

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
    chunk.id = readFourCC();
    chunk.size = readU32(m_stream);
    if (!m_stream)
        return false;
    chunk.dataStart = position + 8;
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
    while (position < m_fileLength - 4) {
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
