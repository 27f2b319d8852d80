#include "gui/PictureCost.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace picturecost {

namespace {

// Plain bytes, no object to destroy: a worker may still read it while the
// program's statics go.
constexpr char kPngSignature[] = "\x89PNG\r\n\x1a\n";
constexpr int kPngSignatureSize = 8;

uint32_t bigEndian32(const QByteArray& bytes, int at)
{
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.constData()) + at;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

/// Calls `chunk(type, at, length)` for each whole chunk of a PNG (`at`: its
/// data) until it answers false; the offset where the walk stopped (where
/// a cut short or too long chunk begins, or the end).
template <typename Chunk>
int walkPng(const QByteArray& bytes, Chunk chunk)
{
    int at = kPngSignatureSize;
    while (bytes.size() - at >= 12) {
        const uint32_t length = bigEndian32(bytes, at);
        if (length > uint32_t(bytes.size() - at - 12))
            break;
        if (!chunk(bytes.mid(at + 4, 4), at + 8, int(length)))
            break;
        at += 12 + int(length);
    }
    return at;
}

/// How many scans the decoder would read, counted up to `most` + 1.
/// Markers are found as libjpeg finds them: between segments past any
/// other bytes and past fill bytes (0xFF); in a scan's coded data, 0xFF
/// 0x00 is a coded 0xFF and restart markers (0xD0..0xD7) go on with the
/// scan. A segment's length counts its own two bytes.
int jpegScans(const QByteArray& bytes, int most)
{
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.constData());
    const int n = bytes.size();
    const auto isRestart = [](uint8_t code) { return code >= 0xD0 && code <= 0xD7; };
    int scans = 0;
    int at = 2;
    while (at < n) {
        while (at < n && p[at] != 0xFF)
            ++at;
        while (at < n && p[at] == 0xFF)
            ++at;
        if (at >= n)
            break;
        const uint8_t code = p[at++];
        // A coded 0xFF, a restart or TEM: no segment.
        if (code == 0x00 || code == 0x01 || isRestart(code))
            continue;
        // The end, or a second start, which ends the decoder too.
        if (code == 0xD9 || code == 0xD8)
            break;
        if (n - at < 2)
            break;
        const int length = (p[at] << 8) | p[at + 1];
        at += length < 2 ? 2 : length;
        if (code != 0xDA)
            continue;
        if (++scans > most)
            break;
        while (at < n) {
            if (p[at] != 0xFF) {
                ++at;
                continue;
            }
            int next = at + 1;
            while (next < n && p[next] == 0xFF)
                ++next;
            if (next < n && (p[next] == 0x00 || isRestart(p[next]))) {
                at = next + 1;
                continue;
            }
            break;
        }
    }
    return scans;
}

/// The bytes of a PNG's rows as its header describes them: a filter byte
/// and the packed pixels for each row, pass by pass when interlaced; -1
/// when the header is none the decoder takes.
int64_t pngRowBytes(const QByteArray& bytes)
{
    if (bytes.size() < 33 || bigEndian32(bytes, 8) != 13 || bytes.mid(12, 4) != "IHDR")
        return -1;
    const int64_t width = bigEndian32(bytes, 16);
    const int64_t height = bigEndian32(bytes, 20);
    const int depth = uint8_t(bytes[24]);
    const int colour = uint8_t(bytes[25]);
    const int interlace = uint8_t(bytes[28]);
    int channels = 0;
    switch (colour) {
    case 0: channels = 1; break;
    case 2: channels = 3; break;
    case 3: channels = 1; break;
    case 4: channels = 2; break;
    case 6: channels = 4; break;
    default: return -1;
    }
    if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX || depth > 16 || interlace > 1)
        return -1;
    const int bits = channels * depth;
    const auto rows = [bits](int64_t w, int64_t h) { return w == 0 || h == 0 ? 0 : h * (1 + (w * bits + 7) / 8); };
    if (interlace == 0)
        return rows(width, height);
    // Adam7's seven passes: where each starts and its steps, x then y.
    static constexpr int kPasses[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                          {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    int64_t total = 0;
    for (const auto& pass : kPasses) {
        const int64_t w = width > pass[0] ? (width - pass[0] + pass[2] - 1) / pass[2] : 0;
        const int64_t h = height > pass[1] ? (height - pass[1] + pass[3] - 1) / pass[3] : 0;
        total += rows(w, h);
    }
    return total;
}

QString pngBeyond(const QByteArray& bytes)
{
    const int64_t needed = pngRowBytes(bytes);
    if (needed < 0)
        return QStringLiteral("its PNG header is malformed");
    z_stream stream = {};
    if (inflateInit(&stream) != Z_OK)
        return QStringLiteral("its rows could not be inflated");
    // Every IDAT chunk, in order, as one stream, inflated into a scratch
    // buffer: only how much it holds counts.
    std::array<Bytef, 1 << 16> scratch;
    int64_t inflated = 0;
    bool ended = false;
    walkPng(bytes, [&](const QByteArray& type, int at, int length) {
        if (type != "IDAT")
            return true;
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.constData() + at));
        stream.avail_in = uInt(length);
        while (stream.avail_in > 0 && !ended && inflated <= needed) {
            stream.next_out = scratch.data();
            stream.avail_out = uInt(scratch.size());
            const int result = inflate(&stream, Z_NO_FLUSH);
            inflated += int64_t(scratch.size() - stream.avail_out);
            // Its end, or what the decoder cannot inflate either.
            ended = result != Z_OK;
        }
        return !ended && inflated <= needed;
    });
    inflateEnd(&stream);
    if (inflated > needed)
        return QStringLiteral("its rows' data goes on past the %1 bytes its pixels take").arg(needed);
    return QString();
}

QString gifBeyond(const QByteArray& bytes, int largestSide)
{
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.constData());
    const int n = bytes.size();
    const auto colourTable = [](uint8_t flags) { return (flags & 0x80) ? 3 << ((flags & 7) + 1) : 0; };
    const QString malformed = QStringLiteral("its GIF data is malformed");
    if (n < 13)
        return malformed;
    int at = 13 + colourTable(p[10]);
    // Up to the first frame, which is all the decoder reads for a picture.
    while (at < n && p[at] == 0x21) {
        at += 2;
        while (at < n && p[at] != 0)
            at += 1 + p[at];
        ++at;
    }
    if (at >= n || p[at] == 0x3B)
        return QString();
    if (p[at] != 0x2C || n - at < 10)
        return malformed;
    const int width = p[at + 5] | (p[at + 6] << 8);
    const int height = p[at + 7] | (p[at + 8] << 8);
    if (width > largestSide || height > largestSide)
        return QStringLiteral("its first frame of %1 x %2 pixels is larger than %3 x %3")
            .arg(width)
            .arg(height)
            .arg(largestSide);
    at += 10 + colourTable(p[at + 9]);
    if (at >= n)
        return QString();
    const int rootSize = p[at++];
    if (rootSize < 2 || rootSize > 8)
        return malformed;

    // The codes as the decoder takes them, least significant bit first
    // across the sub-blocks; each stands for as many pixels as its entry of
    // the table is long. Each new entry is the previous code's and one
    // pixel more. A code past the next entry, or a first code after a clear
    // that is no colour, is one no encoder writes.
    const int clear = 1 << rootSize;
    const int end = clear + 1;
    std::array<uint16_t, 4096> lengths;
    lengths.fill(1);
    int size = rootSize + 1;
    int next = clear + 2;
    int previous = -1;
    const int64_t holds = int64_t(width) * height;
    int64_t pixels = 0;
    uint32_t bits = 0;
    int count = 0;
    while (at < n && p[at] != 0) {
        const int blockEnd = std::min(n, at + 1 + p[at]);
        for (++at; at < blockEnd; ++at) {
            bits |= uint32_t(p[at]) << count;
            count += 8;
            while (count >= size) {
                const int code = int(bits & ((1u << size) - 1));
                bits >>= size;
                count -= size;
                if (code == clear) {
                    size = rootSize + 1;
                    next = clear + 2;
                    previous = -1;
                    continue;
                }
                if (code == end)
                    return QString();
                if (previous < 0) {
                    if (code >= clear)
                        return malformed;
                    pixels += 1;
                } else {
                    if (code > next)
                        return malformed;
                    pixels += code == next ? lengths[previous] + 1 : lengths[code];
                    if (next < 4096) {
                        lengths[next] = uint16_t(lengths[previous] + 1);
                        if (++next == (1 << size) && size < 12)
                            ++size;
                    }
                }
                previous = code;
                if (pixels > holds)
                    return QStringLiteral("its first frame's codes stand for more pixels than its %1 x %2")
                        .arg(width)
                        .arg(height);
            }
        }
    }
    return QString();
}

} // namespace

QByteArray formatOf(const QByteArray& bytes)
{
    if (bytes.startsWith(kPngSignature))
        return QByteArrayLiteral("png");
    if (bytes.startsWith("\xFF\xD8"))
        return QByteArrayLiteral("jpeg");
    if (bytes.startsWith("GIF87a") || bytes.startsWith("GIF89a"))
        return QByteArrayLiteral("gif");
    if (bytes.startsWith("BM"))
        return QByteArrayLiteral("bmp");
    return QByteArray();
}

QByteArray withoutCompressedTexts(const QByteArray& format, const QByteArray& bytes)
{
    if (format != "png")
        return bytes;
    QByteArray kept(kPngSignature, kPngSignatureSize);
    const int stopped = walkPng(bytes, [&](const QByteArray& type, int at, int length) {
        if (type != "zTXt" && type != "iTXt")
            kept.append(bytes.constData() + at - 8, length + 12);
        return true;
    });
    // What no whole chunk holds, as it was: the decoder says what it is.
    return kept + bytes.mid(stopped);
}

QString beyondItsPixels(const QByteArray& format, const QByteArray& bytes, int largestSide)
{
    if (format == "jpeg") {
        if (jpegScans(bytes, kMostJpegScans) > kMostJpegScans)
            return QStringLiteral("its picture is made of more than %1 scans").arg(kMostJpegScans);
        return QString();
    }
    if (format == "png")
        return pngBeyond(bytes);
    if (format == "gif")
        return gifBeyond(bytes, largestSide);
    return QString();
}

} // namespace picturecost
