#include "K7Samples/SampleFile.h"

#include "K7Base/K7File.h"
#include "K7Base/k7Debug.h"

#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#endif

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <istream>
#include <streambuf>

namespace {


constexpr int64_t kMegabyte = 1048576;
// Reads of at least this many bytes bypass the file's buffer.
constexpr int64_t kBulkBytes = 16 * 1024;
// A LIST inside a LIST ... each level costs a few bytes of file and one stack
// frame; real files nest one level (LIST INFO, LIST adtl).
constexpr int kMaxListDepth = 8;
// The Wave64 header: "riff" GUID, 64-bit size, "wave" GUID.
constexpr int kWave64Header = 40;

// A decode's file buffer (the whole file, or the pieces of a longer one) is
// kept for the next decode on the same thread when it is no larger than this:
// the content manager reads files under 5 MiB whole, one after another, and
// fresh memory costs a page fault per 4 KiB at its first touch, more than
// reading the bytes into it. A larger buffer is freed with its parser.
constexpr size_t kKeptBufferLimit = 8 * size_t(kMegabyte);

struct KeptBuffer
{
    std::unique_ptr<char[]> bytes;
    size_t capacity = 0;
};
thread_local KeptBuffer t_keptBuffer;

uint32_t load32(const char* p, bool bigEndian)
{
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return bigEndian ? uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3])
                     : uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

} // namespace

/// The file as a stream for the chunk walk: reads go through copyAt, from the
/// memory copy or the file. The walk reads only chunk headers through it.
class ChunkParser::Source : public std::streambuf
{
public:
    explicit Source(ChunkParser& parser) : m_parser(parser) {}

protected:
    std::streamsize xsgetn(char* out, std::streamsize n) override
    {
        const int64_t got = m_parser.copyAt(m_position, out, n);
        m_position += got;
        return std::streamsize(got);
    }
    int_type underflow() override
    {
        if (m_parser.copyAt(m_position, &m_one, 1) != 1)
            return traits_type::eof();
        setg(&m_one, &m_one, &m_one + 1);
        ++m_position;
        return traits_type::to_int_type(m_one);
    }
    pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode) override
    {
        // A character taken by underflow and not yet consumed stays ahead.
        const int64_t current = m_position - (egptr() - gptr());
        const int64_t base = dir == std::ios_base::beg ? 0 : (dir == std::ios_base::cur ? current : m_parser.fileLength);
        return seekpos(pos_type(base + offset), std::ios_base::in);
    }
    pos_type seekpos(pos_type target, std::ios_base::openmode) override
    {
        if (target < 0 || int64_t(target) > m_parser.fileLength)
            return pos_type(off_type(-1));
        setg(nullptr, nullptr, nullptr);
        m_position = int64_t(target);
        return target;
    }

private:
    ChunkParser& m_parser;
    int64_t m_position = 0;
    char m_one = 0;
};

/// The parser's file buffer: the thread's kept buffer while it is large
/// enough (a parser that runs while another holds it allocates its own), given
/// back with the parser. Bytes past the size asked for are poisoned for the
/// address sanitizer, so that a read past the file still shows in a buffer
/// that once held a longer one.
class ChunkParser::Buffer
{
public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer()
    {
        if (!m_bytes)
            return;
        ASAN_UNPOISON_MEMORY_REGION(m_bytes.get(), m_capacity);
        KeptBuffer& kept = t_keptBuffer;
        if (m_capacity <= kKeptBufferLimit && m_capacity > kept.capacity) {
            kept.bytes = std::move(m_bytes);
            kept.capacity = m_capacity;
        }
    }

    /// At least n bytes, not zero-filled: callers fill what they read.
    char* get(size_t n)
    {
        if (m_capacity < n) {
            KeptBuffer& kept = t_keptBuffer;
            if (kept.capacity >= n) {
                m_bytes = std::move(kept.bytes);
                m_capacity = kept.capacity;
                kept.capacity = 0;
            } else {
                m_bytes.reset(new char[std::max<size_t>(n, 1)]);
                m_capacity = std::max<size_t>(n, 1);
            }
        }
        ASAN_UNPOISON_MEMORY_REGION(m_bytes.get(), m_capacity);
        ASAN_POISON_MEMORY_REGION(m_bytes.get() + n, m_capacity - n);
        return m_bytes.get();
    }

private:
    std::unique_ptr<char[]> m_bytes;
    size_t m_capacity = 0;
};

ChunkParser::ChunkParser() = default;
ChunkParser::~ChunkParser() = default;

void ChunkParser::setError(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(errorText, sizeof errorText, format, args);
    va_end(args);
}

int64_t ChunkParser::copyAt(int64_t at, char* out, int64_t n)
{
    if (at < 0 || n <= 0 || at >= fileLength)
        return 0;
    n = std::min(n, fileLength - at);
    if (memory) {
        std::memcpy(out, memory + at, size_t(n));
        return n;
    }
    if (!file)
        return 0;
    // Audio and whole files go straight from the system into out; the file's
    // own buffer would only add a copy.
    if (n >= kBulkBytes)
        return file->readAt(at, out, n);
    // Chunk headers follow each other: a read that goes on where the last
    // one ended needs no seek (which would also drop the file's buffer).
    if (file->position() != at && !file->seek(at))
        return 0;
    int64_t done = 0;
    while (done < n) {
        const int piece = int(std::min<int64_t>(n - done, 1 << 30));
        const int got = file->read(out + done, piece);
        if (got <= 0)
            break;
        done += got;
    }
    return done;
}

char* ChunkParser::scratch(int64_t n)
{
    if (!m_buffer)
        m_buffer = std::make_unique<Buffer>();
    return m_buffer->get(size_t(std::max<int64_t>(n, 0)));
}

char* ChunkParser::readBytes(int64_t length, bool keep, int64_t at)
{
    if (at < 0)
        at = position;
    if (length < 0 || at > fileLength || length > fileLength - at)
        return nullptr;
    position = at + length;
    if (keep) {
        char* copy = new char[size_t(std::max<int64_t>(length, 1))];
        if (copyAt(at, copy, length) != length) {
            delete[] copy;
            return nullptr;
        }
        return copy;
    }
    if (memory)
        return memory + at;
    if (m_piece.size() < size_t(length) + 1)
        m_piece.resize(size_t(length) + 1);
    if (copyAt(at, m_piece.data(), length) != length)
        return nullptr;
    return m_piece.data();
}

bool ChunkParser::parse(K7File* f, int maxMegabytes, int64_t length)
{
    errorText[0] = 0;
    position = 0;
    file = f;
    memory = nullptr;
    fileLength = length > 0 ? length : (f ? f->length() : 0);
    if (f && length > 0)
        fileLength = std::min(fileLength, f->length());
    if (!f || fileLength < 1) {
        setError("Invalid file length");
        return false;
    }
    if (fileLength < int64_t(maxMegabytes) * kMegabyte) {
        char* whole = scratch(fileLength);
        fileLength = copyAt(0, whole, fileLength);
        memory = whole;
        if (fileLength < 1)
            return false;
    }
    m_source = std::make_unique<Source>(*this);

    const char* head = readBytes(8, false, 0);
    if (!head)
        return false;
    const uint32_t container = load32(head, true);
    int64_t content = 0;
    int64_t header = 0;
    if (container == RIFFReader::fourCC("RIFF") || container == RIFFReader::fourCC("RF64") || container == RIFFReader::fourCC("FORM")) {
        fileBigEndian = container == RIFFReader::fourCC("FORM");
        const uint32_t size = load32(head + 4, fileBigEndian);
        const char* form = readBytes(4, false, 8);
        if (!form)
            return false;
        m_form = load32(form, true);
        if (m_form != RIFFReader::fourCC("WAVE") && m_form != RIFFReader::fourCC("AIFF") && m_form != RIFFReader::fourCC("AIFC"))
            return false;
        m_layout = fileBigEndian ? RIFFReader::Layout::Form : RIFFReader::Layout::Riff;
        header = 12;
        content = int64_t(size) - 4;
        if (container == RIFFReader::fourCC("RF64")) {
            // A genuine RF64 file keeps its sizes in "ds64" and 0xFFFFFFFF here:
            // the walk covers the file and takes the sizes from "ds64".
            m_layout = RIFFReader::Layout::Rf64;
            if (size == 0xFFFFFFFFu)
                content = fileLength - header;
        }
    } else if (container == RIFFReader::fourCC("caff")) {
        fileBigEndian = true;
        m_layout = RIFFReader::Layout::Caf;
        m_form = container;
        header = 8;
        content = fileLength - 8;
    } else if (container == RIFFReader::fourCC("riff")) {
        const char* h = readBytes(kWave64Header, false, 0);
        if (!h || load32(h + 24, true) != RIFFReader::fourCC("wave"))
            return false;
        fileBigEndian = false;
        m_layout = RIFFReader::Layout::Wave64;
        m_form = RIFFReader::fourCC("wave");
        header = kWave64Header;
        const int64_t size = int64_t((uint64_t(load32(h + 20, false)) << 32 | load32(h + 16, false)) & INT64_MAX);
        content = size - kWave64Header;
    } else {
        return false;
    }
    if (content < 1)
        return false;
    const int64_t rest = fileLength - header;
    if (rest == content + 4)
        content += 4; // files that declare 4 bytes too few
    else if (rest < content)
        content = rest; // truncated files
    return walk(m_form, header, content);
}

bool ChunkParser::walk(uint32_t formType, int64_t start, int64_t length)
{
    std::istream stream(m_source.get());
    const uint32_t outerForm = m_form;
    m_form = formType;
    const RIFFReader::WalkEnd end = RIFFReader::walk(stream, m_layout, start, length, *this);
    m_form = outerForm;
    if (end == RIFFReader::WalkEnd::Corrupt) {
        if (!hasError())
            setError("File is corrupt");
        return false;
    }
    if (end == RIFFReader::WalkEnd::TooManyChunks) {
        if (!hasError())
            setError("More than %d chunks", RIFFReader::kMaxChunks);
        return false;
    }
    return end == RIFFReader::WalkEnd::Complete;
}

bool ChunkParser::visit(const RIFFReader::RiffChunk& chunk)
{
    position = chunk.dataStart;
    return readChunk(m_form, chunk.id, chunk.size, chunk.dataStart);
}

bool ChunkParser::readChunk(uint32_t formType, uint32_t chunkId, int64_t chunkSize, int64_t dataPosition)
{
    const bool listable = m_layout == RIFFReader::Layout::Riff || m_layout == RIFFReader::Layout::Rf64
        || m_layout == RIFFReader::Layout::Form;
    if (chunkId != RIFFReader::fourCC("LIST") || !listable || chunkSize < 4)
        return true;
    if (m_depth >= kMaxListDepth) {
        k7DebugPrint(K7DebugContentLoading, "LIST chunks nested deeper than %d are skipped", kMaxListDepth);
        return true;
    }
    const char* type = readBytes(4, false, dataPosition);
    if (!type)
        return true;
    ++m_depth;
    const bool walked = walk(load32(type, true), dataPosition + 4, chunkSize - 4);
    --m_depth;
    return walked;
}
