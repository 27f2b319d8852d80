#pragma once
// Builds sample files byte by byte for the reader tests and the fuzz target:
// RIFF/WAVE, RF64, FORM (AIFF, AIFC), CAF and Wave64 containers with chunks
// of any content, so that every field, order and damage can be chosen.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace sampletest {

class Bytes
{
public:
    explicit Bytes(bool bigEndian = false) : m_big(bigEndian) {}

    Bytes& u8(uint8_t v) { m_b.push_back(char(v)); return *this; }
    Bytes& u16(uint16_t v) { return put(v, 2); }
    Bytes& u24(uint32_t v) { return put(v, 3); }
    Bytes& u32(uint32_t v) { return put(v, 4); }
    Bytes& u64(uint64_t v) { return put(v, 8); }
    Bytes& f32(float f)
    {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        return u32(u);
    }
    Bytes& f64(double d)
    {
        uint64_t u;
        std::memcpy(&u, &d, 8);
        return u64(u);
    }
    /// Four characters as they stand (ids and codes).
    Bytes& tag(const char* four) { m_b.append(four, 4); return *this; }
    Bytes& raw(const std::string& bytes) { m_b += bytes; return *this; }
    Bytes& zeros(size_t n) { m_b.append(n, '\0'); return *this; }

    const std::string& str() const { return m_b; }
    size_t size() const { return m_b.size(); }
    bool bigEndian() const { return m_big; }

private:
    Bytes& put(uint64_t v, int n)
    {
        for (int i = 0; i < n; ++i)
            m_b.push_back(char(v >> (8 * (m_big ? n - 1 - i : i))));
        return *this;
    }

    bool m_big;
    std::string m_b;
};

inline Bytes le() { return Bytes(false); }
inline Bytes be() { return Bytes(true); }

/// RIFF or FORM chunk: id, 32-bit size (the body's unless declared), body,
/// pad byte after an odd body.
inline std::string chunk(const char* id, const Bytes& body, int64_t declared = -1)
{
    Bytes c(body.bigEndian());
    c.tag(id).u32(uint32_t(declared >= 0 ? declared : int64_t(body.size()))).raw(body.str());
    if (body.size() & 1)
        c.u8(0);
    return c.str();
}

/// "RIFF" (or "RF64" / "FORM") container around chunks; the size field is
/// the real one plus sizeDelta, or exactly declared when given.
inline std::string container(const char* id, const char* form, const std::string& chunks, int64_t sizeDelta = 0,
                             int64_t declared = -1)
{
    Bytes c(std::strcmp(id, "FORM") == 0);
    const int64_t size = declared >= 0 ? declared : int64_t(4 + chunks.size()) + sizeDelta;
    c.tag(id).u32(uint32_t(size)).tag(form).raw(chunks);
    return c.str();
}
inline std::string riff(const std::string& chunks, int64_t sizeDelta = 0) { return container("RIFF", "WAVE", chunks, sizeDelta); }
inline std::string aiff(const std::string& chunks, const char* form = "AIFF") { return container("FORM", form, chunks); }

/// Genuine RF64: sizes 0xFFFFFFFF in the header and the data chunk, the
/// real ones in "ds64".
inline std::string rf64(const std::string& fmtChunk, const std::string& samples)
{
    const uint64_t riffSize = 4 + (8 + 28) + fmtChunk.size() + 8 + samples.size();
    Bytes ds64 = le();
    ds64.u64(riffSize).u64(samples.size()).u64(0).u32(0);
    Bytes c = le();
    c.tag("RF64").u32(0xFFFFFFFFu).tag("WAVE").raw(chunk("ds64", ds64)).raw(fmtChunk);
    c.tag("data").u32(0xFFFFFFFFu).raw(samples);
    return c.str();
}

/// "fmt " body: tag, channels, rate, bits (block align from them unless given).
inline Bytes fmtBody(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, int blockAlign = -1)
{
    const uint16_t align = uint16_t(blockAlign >= 0 ? blockAlign : channels * ((bits + 7) / 8));
    Bytes b = le();
    b.u16(tag).u16(channels).u32(rate).u32(rate * align).u16(align).u16(bits);
    return b;
}

/// WAVE_FORMAT_EXTENSIBLE body with the given sub-format (1 PCM, 3 float).
inline Bytes extensibleBody(uint16_t subFormat, uint16_t channels, uint32_t rate, uint16_t bits)
{
    Bytes b = fmtBody(0xFFFE, channels, rate, bits);
    b.u16(22).u16(bits).u32(0).u16(subFormat).raw(std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14));
    return b;
}

/// 80-bit extended number of an integer rate, as AIFF's "COMM" holds it.
inline Bytes& extended(Bytes& b, uint32_t rate)
{
    int exponent = 16383 + 31;
    uint64_t mantissa = uint64_t(rate) << 32;
    while (mantissa && !(mantissa & (uint64_t(1) << 63))) {
        mantissa <<= 1;
        --exponent;
    }
    return b.u16(uint16_t(rate ? exponent : 0)).u64(mantissa);
}

/// "COMM" body; an AIFC one carries compression type and an empty name.
inline Bytes commBody(uint16_t channels, uint32_t frames, uint16_t bits, uint32_t rate, const char* compression = nullptr)
{
    Bytes b = be();
    b.u16(channels).u32(frames).u16(bits);
    extended(b, rate);
    if (compression)
        b.tag(compression).u8(0).u8(0);
    return b;
}

inline Bytes ssndBody(const std::string& samples, uint32_t offset = 0)
{
    Bytes b = be();
    b.u32(offset).u32(0).zeros(offset).raw(samples);
    return b;
}

/// CAF: "caff", version 1, flags 0, then chunks of type and 64-bit size.
inline std::string cafChunk(const char* type, const Bytes& body, int64_t declared = -1)
{
    Bytes c = be();
    c.tag(type).u64(uint64_t(declared != -1 ? declared : int64_t(body.size()))).raw(body.str());
    return c.str();
}
inline std::string caf(const std::string& chunks)
{
    Bytes c = be();
    c.tag("caff").u16(1).u16(0).raw(chunks);
    return c.str();
}
/// "desc": rate, "lpcm", flags (1 float, 2 little-endian), frame layout.
inline Bytes descBody(double rate, uint32_t flags, uint32_t channels, uint32_t bits, const char* format = "lpcm")
{
    Bytes b = be();
    b.f64(rate).tag(format).u32(flags).u32(channels * bits / 8).u32(1).u32(channels).u32(bits);
    return b;
}
inline Bytes cafData(const std::string& samples)
{
    Bytes b = be();
    b.u32(0).raw(samples);
    return b;
}

/// Wave64: GUID-headed chunks, sizes counting the 24-byte header, padded to 8.
inline std::string w64Guid(const char* id)
{
    return std::string(id, 4) + std::string("\xF3\xAC\xD3\x11\x8C\xD1\x00\xC0\x4F\x8E\xDB\x8A", 12);
}
inline std::string w64Chunk(const char* id, const Bytes& body)
{
    Bytes c = le();
    c.raw(w64Guid(id)).u64(24 + body.size()).raw(body.str());
    c.zeros((8 - body.size() % 8) % 8);
    return c.str();
}
inline std::string w64(const std::string& chunks)
{
    Bytes c = le();
    c.raw(std::string("riff\x2E\x91\xCF\x11\xA5\xD6\x28\xDB\x04\xC1\x00\x00", 16)).u64(40 + chunks.size());
    c.raw(std::string("wave\xF3\xAC\xD3\x11\x8C\xD1\x00\xC0\x4F\x8E\xDB\x8A", 16)).raw(chunks);
    return c.str();
}

} // namespace sampletest
