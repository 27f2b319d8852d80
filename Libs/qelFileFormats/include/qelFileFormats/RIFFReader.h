#pragma once
// Walks a RIFF file: checks its header and records where every chunk lies.
//
// The walk goes by the real length of the stream, not by the RIFF size field.
// Chunks follow each other directly, with the pad byte RIFF puts after a chunk
// of odd size. The walk always moves forward, so it ends on any input; a chunk
// whose size runs past the end of the file is the last one recorded (a file
// still being written declares its data size as 0xFFFFFFFF). The walk stops
// after kMaxChunks chunks: a wave file holds a handful (format, data, a few
// of metadata), while a file of a million tiny chunks is 8 MB and would
// take seconds to walk. walk() stops there too, counting the chunks of the
// lists its visitor walks as well, and says so (WalkEnd::TooManyChunks).
//
// walk() is the bounded walk the sample reader uses over the whole RIFF
// family and its relatives (FORM, RF64, CAF, Wave64): it walks a given byte
// range, hands each chunk to a visitor, and calls a chunk whose size leaves
// the range corrupt instead of reading past it. Every header has a fixed size
// of at least 8 bytes, so this walk, too, always moves forward.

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

    /// More chunks than any wave file holds (its format, data, and a few of
    /// metadata: broadcast extension, cues, lists, padding).
    static constexpr int kMaxChunks = 10000;

    /// The chunks met so far, against kMaxChunks: of a parse, or of a walk
    /// with the walks nested in it.
    class ChunkCount
    {
    public:
        /// One chunk more; false when that is past kMaxChunks.
        bool take() { return ++m_taken <= kMaxChunks; }
        bool over() const { return m_taken > kMaxChunks; }

    private:
        int m_taken = 0;
    };

    static constexpr uint32_t fourCC(const char (&s)[5])
    {
        return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8
            | uint32_t(uint8_t(s[3]));
    }

    /// How a container lays out its chunk headers.
    enum class Layout {
        /// RIFF: id, little-endian 32-bit size; odd sizes padded to even.
        Riff,
        /// RF64: as RIFF, and a size field of 0xFFFFFFFF takes the 64-bit
        /// size that the "ds64" chunk gives for that id.
        Rf64,
        /// FORM (AIFF, AIFC): id, big-endian 32-bit size; padded to even.
        Form,
        /// CAF: type, big-endian 64-bit size; no padding. A size of -1 (the
        /// audio data of a file whose writer did not know it) runs to the end.
        Caf,
        /// Wave64: 16-byte GUID whose first four bytes read as the id,
        /// little-endian 64-bit size counting the header; padded to 8.
        Wave64,
    };

    enum class WalkEnd {
        /// Every chunk of the range was visited.
        Complete,
        /// The visitor answered false.
        Stopped,
        /// A chunk header came short, or a size was negative or ran past the
        /// range.
        Corrupt,
        /// More than kMaxChunks chunks, counted over the walk and the walks
        /// its visits made (a list walked as chunks).
        TooManyChunks,
    };

    class ChunkVisitor
    {
    public:
        virtual ~ChunkVisitor() = default;
        /// One chunk of the walk (size already resolved: without the Wave64
        /// header, through "ds64" for RF64); false stops the walk.
        virtual bool visit(const RiffChunk& chunk) = 0;

    private:
        friend class RIFFReader;
        /// The chunks of the outermost walk and of those nested in it.
        ChunkCount m_count;
        /// Walks under way with this visitor.
        int m_walks = 0;
    };

    /// Walks the chunks lying in [begin, begin + length) of stream. A walk
    /// made from within a visit of the same visitor counts on with the walk
    /// that visits.
    static WalkEnd walk(std::istream& stream, Layout layout, int64_t begin, int64_t length, ChunkVisitor& visitor);

    /// Reads the chunk header at position; its length in bytes (8, 12 or 24),
    /// or 0 when it comes short. chunk.size is the size field as stored.
    static int readChunkHeader(std::istream& stream, Layout layout, int64_t position, RiffChunk& chunk);

    /// The stream is not owned and must outlive the reader's parse.
    explicit RIFFReader(std::istream& stream);

    /// Header "RIFF" and the chunk walk; false when the header is wrong, a
    /// chunk header comes short, or the file holds more than kMaxChunks
    /// chunks (tooManyChunks). The form type is not checked here.
    bool parse();
    /// Whether the last parse stopped at kMaxChunks.
    bool tooManyChunks() const { return m_tooManyChunks; }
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
    bool m_tooManyChunks = false;
};
