#pragma once
// Builds RIFF/WAVE files byte by byte for the reader tests, so that every
// header field, chunk order and damage can be chosen.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace wavtest {

class Bytes
{
public:
    Bytes() = default;
    Bytes(std::initializer_list<uint8_t> b) : m_b(b) {}

    Bytes& u8(uint8_t v) { m_b.push_back(v); return *this; }
    Bytes& u16(uint16_t v) { return u8(uint8_t(v)).u8(uint8_t(v >> 8)); }
    Bytes& u24(int32_t v) { return u8(uint8_t(v)).u8(uint8_t(v >> 8)).u8(uint8_t(v >> 16)); }
    Bytes& u32(uint32_t v) { return u16(uint16_t(v)).u16(uint16_t(v >> 16)); }
    Bytes& f32(float f)
    {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        return u32(u);
    }
    Bytes& tag(const char* four) { m_b.insert(m_b.end(), four, four + 4); return *this; }
    Bytes& append(const Bytes& other) { m_b.insert(m_b.end(), other.m_b.begin(), other.m_b.end()); return *this; }
    Bytes& zeros(size_t n) { m_b.insert(m_b.end(), n, 0); return *this; }

    size_t size() const { return m_b.size(); }
    const std::vector<uint8_t>& bytes() const { return m_b; }
    QByteArray toByteArray() const { return QByteArray(reinterpret_cast<const char*>(m_b.data()), int(m_b.size())); }

private:
    std::vector<uint8_t> m_b;
};

/// A chunk: id, size (the body's unless declared), body, and a pad byte after
/// an odd body unless pad is false.
inline Bytes chunk(const char* id, const Bytes& body, int64_t declaredSize = -1, bool pad = true)
{
    Bytes c;
    c.tag(id).u32(uint32_t(declaredSize >= 0 ? declaredSize : int64_t(body.size()))).append(body);
    if (pad && (body.size() & 1))
        c.u8(0);
    return c;
}

struct Format
{
    uint16_t tag = 1;
    uint16_t channels = 2;
    uint32_t rate = 44100;
    uint16_t bits = 16;
    int blockAlign = -1;   // -1: channels x bits / 8
    int extraBytes = -1;   // -1: a 16-byte chunk; else 18 bytes plus that many
};

inline Bytes fmtChunk(const Format& f)
{
    const uint16_t align = uint16_t(f.blockAlign >= 0 ? f.blockAlign : f.channels * f.bits / 8);
    Bytes body;
    body.u16(f.tag).u16(f.channels).u32(f.rate).u32(f.rate * align).u16(align).u16(f.bits);
    if (f.extraBytes >= 0)
        body.u16(uint16_t(f.extraBytes)).zeros(size_t(f.extraBytes));
    return chunk("fmt ", body);
}

/// "RIFF", size (the real one unless declared), form type, chunks.
inline Bytes riff(std::initializer_list<Bytes> chunks, const char* form = "WAVE", int64_t declaredSize = -1)
{
    Bytes body;
    body.tag(form);
    for (const Bytes& c : chunks)
        body.append(c);
    Bytes file;
    file.tag("RIFF").u32(uint32_t(declaredSize >= 0 ? declaredSize : int64_t(body.size()))).append(body);
    return file;
}

/// A 16-bit stereo file of the given frames; sample i holds i (as int16).
inline Bytes stereo16(int frames)
{
    Bytes data;
    for (int i = 0; i < 2 * frames; ++i)
        data.u16(uint16_t(int16_t(i)));
    return riff({fmtChunk(Format{}), chunk("data", data)});
}

inline QString save(const QString& path, const Bytes& b)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(b.toByteArray());
    return path;
}

} // namespace wavtest
