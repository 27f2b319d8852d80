#pragma once
// Real pictures, written byte by byte, whose decoding may cost more than
// their size in pixels says, and their well-made kin:
//  - a greyscale progressive JPEG made of a chosen number of scans: the
//    decoder walks every block of the picture once per scan. Up to 896
//    scans the progression is one an encoder may write (each coefficient
//    sent once, then refined bit by bit); beyond, its last scan repeats.
//  - a two-colour GIF whose one frame codes a chosen number of pixels, one
//    code a pixel, or each code as long a run as the codes can make (the
//    table grown one pixel a code, then its longest entry sent again and
//    again): a correct one codes as many pixels as its frame holds. Or
//    whose frame is the codes given, for codes no encoder writes. Or of
//    any logical screen and frames, each lying where it is told.
//  - a BMP whose header says any width and height, with any number of
//    rows.
//  - a PNG of blank rows whose compressed stream goes on past them, or that
//    carries compressed texts.

#include "HugePicture.h"

#include <QByteArray>
#include <QString>

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace icontest {

/// Bits written most significant first, as JPEG's coded data are: a 0xFF
/// byte is followed by a stuffed 0x00, and the last byte is padded with ones.
class JpegBits
{
public:
    void put(uint32_t value, int count)
    {
        for (int i = count - 1; i >= 0; --i) {
            m_byte = (m_byte << 1) | ((value >> i) & 1);
            if (++m_count == 8)
                flushByte();
        }
    }
    QByteArray finish()
    {
        while (m_count != 0)
            put(1, 1);
        return m_out;
    }

private:
    void flushByte()
    {
        m_out.append(char(m_byte));
        if (m_byte == 0xFF)
            m_out.append('\0');
        m_byte = 0;
        m_count = 0;
    }
    QByteArray m_out;
    uint32_t m_byte = 0;
    int m_count = 0;
};

inline void appendHalf(QByteArray& out, int half)
{
    out.append(char(half >> 8));
    out.append(char(half));
}

/// A segment: its marker, length and data.
inline QByteArray jpegSegment(uint8_t marker, const QByteArray& data)
{
    QByteArray segment("\xFF", 1);
    segment.append(char(marker));
    appendHalf(segment, data.size() + 2);
    return segment + data;
}

/// A greyscale progressive JPEG of `side` x `side` pixels, mid-grey, made of
/// `scans` scans (at least one).
inline QByteArray progressiveJpeg(int side, int scans)
{
    const int blocks = ((side + 7) / 8) * ((side + 7) / 8);
    QByteArray file("\xFF\xD8", 2);
    file += jpegSegment(0xDB, QByteArray(1, '\0') + QByteArray(64, '\1'));
    QByteArray frame;
    frame.append(char(8));
    appendHalf(frame, side);
    appendHalf(frame, side);
    frame.append("\x01\x01\x11\x00", 4);
    file += jpegSegment(0xC2, frame);
    // DC table 0: difference category 0 only, code "0". AC table 0: the
    // runs of empty blocks EOB0..EOB14 (symbols 0x00..0xE0), codes of four
    // bits, EOBr coded as r.
    QByteArray tables(1, '\0');
    QByteArray counts(16, '\0');
    counts[0] = 1;
    tables += counts;
    tables.append('\0');
    tables.append(char(0x10));
    counts.fill('\0');
    counts[3] = 15;
    tables += counts;
    for (int r = 0; r < 15; ++r)
        tables.append(char(r << 4));
    file += jpegSegment(0xC4, tables);

    // Each coefficient k: its first scan at bit `al`, then one refinement a
    // bit, down to bit 0.
    struct Scan
    {
        int k, ah, al;
    };
    std::vector<Scan> plan;
    for (int k = 0; k < 64 && int(plan.size()) < scans; ++k) {
        const int al = std::min(13, scans - int(plan.size()) - 1);
        plan.push_back({k, 0, al});
        for (int bit = al; bit > 0; --bit)
            plan.push_back({k, bit, bit - 1});
    }
    while (int(plan.size()) < scans)
        plan.push_back(plan.back());

    for (const Scan& scan : plan) {
        QByteArray header("\x01\x01\x00", 3);
        header.append(char(scan.k));
        header.append(char(scan.k));
        header.append(char((scan.ah << 4) | scan.al));
        file += jpegSegment(0xDA, header);
        JpegBits bits;
        if (scan.k == 0) {
            // One bit a block: a first scan's difference 0, or a
            // refinement's bit.
            for (int b = 0; b < blocks; ++b)
                bits.put(0, 1);
        } else {
            // Runs of empty blocks, EOBr covering 2^r plus r more bits.
            for (int left = blocks; left > 0;) {
                int r = 0;
                while (r < 14 && (2 << r) <= left)
                    ++r;
                const int run = std::min(left, (2 << r) - 1);
                bits.put(uint32_t(r), 4);
                bits.put(uint32_t(run - (1 << r)), r);
                left -= run;
            }
        }
        file += bits.finish();
    }
    return file + QByteArray("\xFF\xD9", 2);
}

/// Codes written least significant bit first, as GIF's are.
class GifCodes
{
public:
    void put(int code, int size)
    {
        m_bits |= uint64_t(code) << m_count;
        m_count += size;
        while (m_count >= 8) {
            m_out.append(char(m_bits & 0xFF));
            m_bits >>= 8;
            m_count -= 8;
        }
    }
    /// The codes in sub-blocks of at most 255 bytes, and the end block.
    QByteArray finish()
    {
        if (m_count > 0)
            m_out.append(char(m_bits & 0xFF));
        QByteArray blocks;
        for (int at = 0; at < m_out.size(); at += 255) {
            const QByteArray block = m_out.mid(at, 255);
            blocks.append(char(block.size()));
            blocks += block;
        }
        return blocks + QByteArray(1, '\0');
    }

private:
    QByteArray m_out;
    uint64_t m_bits = 0;
    int m_count = 0;
};

enum class GifCoding {
    /// One code a pixel, a clear every two codes, so the codes stay three bits.
    PixelByPixel,
    /// As many pixels a code as the table can give.
    LongestRuns,
};

inline void appendLittleShort(QByteArray& out, int value)
{
    out.append(char(value & 0xFF));
    out.append(char((value >> 8) & 0xFF));
}

/// A black and white GIF's start: its logical screen of `width` x `height`
/// pixels and two colours (codes 0 and 1; clear 4, end 5, the table from 6).
inline QByteArray gifScreen(int width, int height)
{
    QByteArray file("GIF89a");
    appendLittleShort(file, width);
    appendLittleShort(file, height);
    file.append("\x80\x00\x00", 3);
    file.append("\x00\x00\x00\xFF\xFF\xFF", 6);
    return file;
}

/// A frame at `left`, `top` of `width` x `height` pixels, up to its codes.
inline QByteArray gifFrameStart(int left, int top, int width, int height)
{
    QByteArray frame(1, char(0x2C));
    for (const int value : {left, top, width, height})
        appendLittleShort(frame, value);
    frame.append('\0');
    frame.append(char(2));
    return frame;
}

/// A GIF of `side` x `side` pixels up to its one frame's codes: the frame
/// of `frame` x `frame` pixels.
inline QByteArray gifUpToCodes(int side, int frame)
{
    return gifScreen(side, side) + gifFrameStart(0, 0, frame, frame);
}

/// A GIF of `side` x `side` pixels whose one frame is the three-bit `codes`.
inline QByteArray gifOfCodes(int side, std::initializer_list<int> codes)
{
    GifCodes written;
    for (const int code : codes)
        written.put(code, 3);
    return gifUpToCodes(side, side) + written.finish() + QByteArray(1, char(0x3B));
}

/// A GIF of `side` x `side` pixels whose one frame, of `frame` x `frame`
/// pixels, codes `pixels` white pixels.
inline QByteArray gifPicture(int side, int frame, int64_t pixels, GifCoding coding)
{
    const QByteArray file = gifUpToCodes(side, frame);
    GifCodes codes;
    int size = 3;
    if (coding == GifCoding::PixelByPixel) {
        for (int64_t i = 0; i < pixels; ++i) {
            if (i % 2 == 0)
                codes.put(4, size);
            codes.put(1, size);
        }
    } else {
        // Entry 6 + n is n + 2 white pixels: each code sends the entry
        // just being made.
        codes.put(4, size);
        codes.put(1, size);
        int64_t sent = 1;
        int next = 6;
        while (next < 4096 && sent < pixels) {
            codes.put(next, size);
            sent += next - 4;
            if (++next == (1 << size) && size < 12)
                ++size;
        }
        while (sent < pixels) {
            codes.put(4095, 12);
            sent += 4095 - 4;
        }
    }
    codes.put(5, size);
    return file + codes.finish() + QByteArray(1, char(0x3B));
}

/// Where a frame lies on its GIF's screen.
struct GifFrame
{
    int left, top, width, height;
};

/// A GIF whose logical screen is `width` x `height` pixels and whose
/// frames are `frames`, in order, each coding its first pixels white (as
/// many as it holds, 256 at most).
inline QByteArray gifOfFrames(int width, int height, std::initializer_list<GifFrame> frames)
{
    QByteArray file = gifScreen(width, height);
    for (const GifFrame& frame : frames) {
        file += gifFrameStart(frame.left, frame.top, frame.width, frame.height);
        GifCodes codes;
        const int pixels = std::min(256, frame.width * frame.height);
        for (int i = 0; i < pixels; ++i) {
            if (i % 2 == 0)
                codes.put(4, 3);
            codes.put(1, 3);
        }
        codes.put(5, 3);
        file += codes.finish();
    }
    return file + QByteArray(1, char(0x3B));
}

/// A BMP of 24 bits a pixel, dark cyan, whose info header is `infoSize`
/// bytes long, holds `width` and `height` as its 32-bit fields and
/// `rows` rows of pixels (whatever the height says), each as wide as the
/// width's low 16 bits.
inline QByteArray bmpOf(int infoSize, uint32_t width, uint32_t height, int rows)
{
    const auto appendLittleWord = [](QByteArray& out, uint32_t word) {
        for (int shift = 0; shift < 32; shift += 8)
            out.append(char(word >> shift));
    };
    const int rowBytes = int(((width & 0xFFFF) * 24 + 31) / 32 * 4);
    QByteArray info;
    appendLittleWord(info, uint32_t(infoSize));
    appendLittleWord(info, width);
    appendLittleWord(info, height);
    appendLittleShort(info, 1); // planes
    appendLittleShort(info, 24); // bits a pixel
    info.append(QByteArray(infoSize - info.size(), '\0'));
    QByteArray file("BM");
    appendLittleWord(file, uint32_t(14 + infoSize + rows * rowBytes));
    appendLittleWord(file, 0);
    appendLittleWord(file, uint32_t(14 + infoSize));
    QByteArray row;
    while (row.size() + 3 <= rowBytes)
        row.append("\x8B\x8B\x00", 3);
    row.append(QByteArray(rowBytes - row.size(), '\0'));
    file += info;
    for (int y = 0; y < rows; ++y)
        file += row;
    return file;
}

/// `data` deflated, followed in the same stream by `zeros` zero bytes.
inline QByteArray deflated(const QByteArray& data, int64_t zeros = 0)
{
    z_stream stream = {};
    deflateInit(&stream, Z_BEST_COMPRESSION);
    const QByteArray blank(1 << 16, '\0');
    std::vector<Bytef> buffer(1 << 16);
    QByteArray packed;
    const auto pump = [&](const QByteArray& in, int flush) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.constData()));
        stream.avail_in = uInt(in.size());
        do {
            stream.next_out = buffer.data();
            stream.avail_out = uInt(buffer.size());
            deflate(&stream, flush);
            packed.append(reinterpret_cast<const char*>(buffer.data()), int(buffer.size() - stream.avail_out));
        } while (stream.avail_out == 0);
    };
    pump(data, Z_NO_FLUSH);
    for (int64_t left = zeros; left > 0; left -= blank.size())
        pump(blank.left(int(std::min<int64_t>(left, blank.size()))), Z_NO_FLUSH);
    pump(QByteArray(), Z_FINISH);
    deflateEnd(&stream);
    return packed;
}

/// A grey PNG of `side` x `side` blank pixels, eight bits each, whose rows'
/// stream goes on for `beyond` bytes more, with `texts` before its rows.
inline QByteArray blankPng(int side, int64_t beyond, const QByteArray& texts = QByteArray())
{
    QByteArray header;
    appendWord(header, uint32_t(side));
    appendWord(header, uint32_t(side));
    header.append("\x08\x00\x00\x00\x00", 5);
    const QByteArray rows(side * (side + 1), '\0');
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) + texts +
           pngChunk("IDAT", deflated(rows, beyond)) + pngChunk("IEND", QByteArray());
}

/// A compressed text of `key` whose text is `length` letters.
inline QByteArray compressedText(const char* key, int length)
{
    return pngChunk("zTXt", QByteArray(key) + '\0' + '\0' + deflated(QByteArray(length, 'a')));
}

} // namespace icontest
