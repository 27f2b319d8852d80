#include "gui/PictureCost.h"

#include <QtEndian>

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
    return qFromBigEndian<quint32>(bytes.constData() + at);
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

/// What a JPEG's markers tell before a pixel is decoded.
struct JpegMarkers
{
    /// The first frame header's (SOFn) size, when one came before the
    /// first scan (libjpeg refuses a scan before it); 0 x 0 otherwise.
    int width = 0;
    int height = 0;
    /// How many scans the decoder would read, counted up to `most` + 1.
    int scans = 0;
};

/// Walks the markers as libjpeg finds them: between segments past any
/// other bytes and past fill bytes (0xFF); in a scan's coded data, 0xFF
/// 0x00 is a coded 0xFF and restart markers (0xD0..0xD7) go on with the
/// scan. A segment's length counts its own two bytes.
JpegMarkers walkJpeg(const QByteArray& bytes, int most)
{
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.constData());
    const int n = bytes.size();
    const auto isRestart = [](uint8_t code) { return code >= 0xD0 && code <= 0xD7; };
    // Every SOFn but the codes of that range that are none: DHT, JPG, DAC.
    const auto isFrame = [](uint8_t code) {
        return code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
    };
    JpegMarkers markers;
    bool framed = false;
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
        // Its length, precision, height and width.
        if (isFrame(code) && !framed && markers.scans == 0 && n - at >= 7) {
            framed = true;
            markers.height = (p[at + 3] << 8) | p[at + 4];
            markers.width = (p[at + 5] << 8) | p[at + 6];
        }
        at += length < 2 ? 2 : length;
        if (code != 0xDA)
            continue;
        if (++markers.scans > most)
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
    return markers;
}

/// Why an image of `width` x `height` pixels is larger than the bound;
/// empty when it is not.
QString largerThanBound(int64_t width, int64_t height, int largestSide)
{
    if (width <= largestSide && height <= largestSide)
        return QString();
    return QStringLiteral("its picture of %1 x %2 pixels is larger than %3 x %3")
        .arg(qlonglong(width))
        .arg(qlonglong(height))
        .arg(largestSide);
}

QString jpegBeyond(const QByteArray& bytes, int largestSide, QSize* made)
{
    const JpegMarkers markers = walkJpeg(bytes, kMostJpegScans);
    if (markers.width == 0 || markers.height == 0)
        return QStringLiteral("its JPEG header is malformed");
    const QString larger = largerThanBound(markers.width, markers.height, largestSide);
    if (!larger.isEmpty())
        return larger;
    if (markers.scans > kMostJpegScans)
        return QStringLiteral("its picture is made of more than %1 scans").arg(kMostJpegScans);
    *made = QSize(markers.width, markers.height);
    return QString();
}

/// A PNG's header, its first chunk as the decoder requires.
struct PngHeader
{
    int64_t width = 0;
    int64_t height = 0;
    /// The bytes of its rows as the header describes them: a filter byte
    /// and the packed pixels for each row, pass by pass when interlaced;
    /// -1 when the header is none the decoder takes.
    int64_t rowBytes = -1;
};

PngHeader pngHeader(const QByteArray& bytes)
{
    PngHeader header;
    if (bytes.size() < 33 || bigEndian32(bytes, 8) != 13 || bytes.mid(12, 4) != "IHDR")
        return header;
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
    default: return header;
    }
    if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX || depth > 16 || interlace > 1)
        return header;
    header.width = width;
    header.height = height;
    const int bits = channels * depth;
    const auto rows = [bits](int64_t w, int64_t h) { return w == 0 || h == 0 ? 0 : h * (1 + (w * bits + 7) / 8); };
    if (interlace == 0) {
        header.rowBytes = rows(width, height);
        return header;
    }
    // Adam7's seven passes: where each starts and its steps, x then y.
    static constexpr int kPasses[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                          {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    int64_t total = 0;
    for (const auto& pass : kPasses) {
        const int64_t w = width > pass[0] ? (width - pass[0] + pass[2] - 1) / pass[2] : 0;
        const int64_t h = height > pass[1] ? (height - pass[1] + pass[3] - 1) / pass[3] : 0;
        total += rows(w, h);
    }
    header.rowBytes = total;
    return header;
}

QString pngBeyond(const QByteArray& bytes, int largestSide, QSize* made)
{
    const PngHeader header = pngHeader(bytes);
    const int64_t needed = header.rowBytes;
    if (needed < 0)
        return QStringLiteral("its PNG header is malformed");
    // Before a byte is inflated: a huge picture's rows are many.
    const QString larger = largerThanBound(header.width, header.height, largestSide);
    if (!larger.isEmpty())
        return larger;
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
    *made = QSize(int(header.width), int(header.height));
    return QString();
}

/// The offset past the sub-blocks that begin at `at` and their end block.
int pastSubBlocks(const uint8_t* p, int n, int at)
{
    while (at < n && p[at] != 0)
        at += 1 + p[at];
    return at + 1;
}

/// Goes through the codes of a frame of `width` x `height`, whose sub-blocks
/// begin at `at` (moved past their end block), as the decoder takes them:
/// least significant bit first across the sub-blocks; each stands for as
/// many pixels as its entry of the table is long. Each new entry is the
/// previous code's and one pixel more. A code past the next entry, or a
/// first code after a clear that is no colour, is one no encoder writes.
/// Why the codes cost more than the frame's pixels; empty when they do not.
QString gifCodesBeyond(const uint8_t* p, int n, int* at, int rootSize, int width, int height)
{
    const QString malformed = QStringLiteral("its GIF data is malformed");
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
    // After the end code the decoder reads on to the end block, taking no
    // more codes.
    bool ended = false;
    while (*at < n && p[*at] != 0) {
        const int blockEnd = std::min(n, *at + 1 + p[*at]);
        for (++*at; *at < blockEnd; ++*at) {
            if (ended)
                continue;
            bits |= uint32_t(p[*at]) << count;
            count += 8;
            while (count >= size && !ended) {
                const int code = int(bits & ((1u << size) - 1));
                bits >>= size;
                count -= size;
                if (code == clear) {
                    size = rootSize + 1;
                    next = clear + 2;
                    previous = -1;
                    continue;
                }
                if (code == end) {
                    ended = true;
                    continue;
                }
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
    ++*at;
    return QString();
}

/// Walks the blocks as the decoder reads them, frame after frame, to the
/// trailer or to what would stop the decoder. The decoder makes its image
/// at the first frame; a picture is read as that frame alone, so only its
/// codes are gone through.
QString gifBeyond(const QByteArray& bytes, int largestSide, QSize* made)
{
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.constData());
    const int n = bytes.size();
    const auto colourTable = [](uint8_t flags) { return (flags & 0x80) ? 3 << ((flags & 7) + 1) : 0; };
    const auto little16 = [p](int at) { return int(qFromLittleEndian<quint16>(p + at)); };
    const QString malformed = QStringLiteral("its GIF data is malformed");
    if (n < 13)
        return malformed;
    const int screenWidth = little16(6);
    const int screenHeight = little16(8);
    QSize image;
    int at = 13 + colourTable(p[10]);
    for (int frame = 1; at < n; ++frame) {
        while (at < n && p[at] == 0x21) {
            const int label = at + 1 < n ? p[at + 1] : -1;
            at += 2;
            // A graphic control's or an application's first sub-block is
            // read whole, even one of no bytes.
            if ((label == 0xF9 || label == 0xFF) && at < n)
                at += 1 + p[at];
            at = pastSubBlocks(p, n, at);
        }
        // The trailer, or a block no GIF holds, which stops the decoder.
        if (at >= n || p[at] != 0x2C)
            break;
        if (n - at < 10) {
            if (frame == 1)
                return malformed;
            break;
        }
        const int left = little16(at + 1);
        const int top = little16(at + 3);
        const int width = little16(at + 5);
        const int height = little16(at + 7);
        if (frame == 1) {
            // The decoder's image: the screen, a side of none the first
            // frame's reach.
            const int imageWidth = screenWidth > 0 ? screenWidth : left + width;
            const int imageHeight = screenHeight > 0 ? screenHeight : top + height;
            const QString larger = largerThanBound(imageWidth, imageHeight, largestSide);
            if (!larger.isEmpty())
                return larger;
            image = QSize(imageWidth, imageHeight);
        }
        const QString which = frame == 1 ? QStringLiteral("first frame") : QStringLiteral("frame %1").arg(frame);
        if (width > largestSide || height > largestSide)
            return QStringLiteral("its %1 of %2 x %3 pixels is larger than %4 x %4")
                .arg(which)
                .arg(width)
                .arg(height)
                .arg(largestSide);
        if (left + width > largestSide || top + height > largestSide)
            return QStringLiteral("its %1 of %2 x %3 pixels at %4, %5 reaches past %6 x %6")
                .arg(which)
                .arg(width)
                .arg(height)
                .arg(left)
                .arg(top)
                .arg(largestSide);
        at += 10 + colourTable(p[at + 9]);
        if (at >= n)
            break;
        const int rootSize = p[at++];
        if (frame == 1) {
            if (rootSize < 2 || rootSize > 8)
                return malformed;
            const QString codes = gifCodesBeyond(p, n, &at, rootSize, width, height);
            if (!codes.isEmpty())
                return codes;
        } else {
            // A code size the decoder stops at.
            if (rootSize > 12)
                break;
            at = pastSubBlocks(p, n, at);
        }
    }
    *made = image;
    return QString();
}

/// Qt's BMP decoder reads the info header's size, then the width and the
/// height as 32-bit numbers in the headers it knows by their size, as
/// 16-bit ones in any other; it makes the image of the height without its
/// sign.
QString bmpBeyond(const QByteArray& bytes, int largestSide, QSize* made)
{
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.constData());
    const int n = bytes.size();
    const auto little32 = [p](int at) { return qFromLittleEndian<qint32>(p + at); };
    const auto little16 = [p](int at) { return qFromLittleEndian<qint16>(p + at); };
    const QString malformed = QStringLiteral("its BMP header is malformed");
    // The file header's 14 bytes, then the info header.
    constexpr int kInfo = 14;
    if (n < kInfo + 4)
        return malformed;
    const int32_t infoSize = little32(kInfo);
    const bool known = infoSize == 40 || infoSize == 64 || infoSize == 108 || infoSize == 124;
    if (n < kInfo + (known ? infoSize : 12))
        return malformed;
    const int64_t width = known ? little32(kInfo + 4) : little16(kInfo + 4);
    const int64_t height = known ? little32(kInfo + 8) : little16(kInfo + 6);
    if (width <= 0 || height == 0)
        return malformed;
    const int64_t rows = height < 0 ? -height : height;
    const QString larger = largerThanBound(width, rows, largestSide);
    if (!larger.isEmpty())
        return larger;
    *made = QSize(int(width), int(rows));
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

QString beyondBound(const QByteArray& format, const QByteArray& bytes, int largestSide, QSize* made)
{
    *made = QSize();
    QSize image;
    QString why;
    if (format == "jpeg")
        why = jpegBeyond(bytes, largestSide, &image);
    else if (format == "png")
        why = pngBeyond(bytes, largestSide, &image);
    else if (format == "gif")
        why = gifBeyond(bytes, largestSide, &image);
    else if (format == "bmp")
        why = bmpBeyond(bytes, largestSide, &image);
    else
        why = QStringLiteral("its decoding's cost is not known");
    if (why.isEmpty())
        *made = image;
    return why;
}

} // namespace picturecost
