#pragma once
// Walks a RIFF file: checks its header and records where every chunk lies.
//
// The walk goes by the real length of the stream, not by the RIFF size field.
// Chunks follow each other directly, with the pad byte RIFF puts after a chunk
// of odd size. The walk always moves forward, so it ends on any input; a chunk
// whose size runs past the end of the file is the last one recorded (a file
// still being written declares its data size as 0xFFFFFFFF).

#include <cstdint>
#include <iosfwd>
#include <map>
#include <vector>

class RIFFReader
{
public:
    struct RiffChunk
    {
        /// The four id characters as a big-endian number ('data' = 0x64617461).
        uint32_t id = 0;
        /// First byte after the chunk's 8-byte header.
        int64_t dataStart = 0;
        /// The chunk's size field.
        int64_t size = 0;
    };
    /// One record per id: of several chunks with one id, the last in the file.
    using ChunkMap = std::map<uint32_t, RiffChunk>;

    static constexpr uint32_t fourCC(const char (&s)[5])
    {
        return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8
            | uint32_t(uint8_t(s[3]));
    }

    /// The stream is not owned and must outlive the reader's parse.
    explicit RIFFReader(std::istream& stream);

    /// Header "RIFF" and the chunk walk; false when the header is wrong or a
    /// chunk header comes short. The form type is not checked here.
    bool parse();
    ChunkMap chunks() const { return m_chunkMap; }
    const std::vector<RiffChunk>& chunkList() const { return m_chunkList; }
    int64_t riffSize() const { return m_riffSize; }
    int64_t fileLength() const { return m_fileLength; }

    /// The form type characters, read as chunk ids are ("WAVE").
    uint32_t formType = 0;

private:
    bool readHeader();
    /// 0 when fewer than four bytes come.
    uint32_t readFourCC();
    bool readChunk(int64_t position, int64_t& next);

    std::istream& m_stream;
    int64_t m_riffSize = 0;
    int64_t m_fileLength = 0;
    std::vector<RiffChunk> m_chunkList;
    ChunkMap m_chunkMap;
};
