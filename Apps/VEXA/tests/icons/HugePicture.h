#pragma once
// A real PNG picture of `side` x `side` pixels that is a small file: one bit
// a pixel, every row blank, so its compressed rows take a few kilobytes per
// thousand rows. Written row by row; no picture of that size is ever held.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <zlib.h>

#include <cstdint>
#include <vector>

namespace icontest {

inline void appendWord(QByteArray& out, uint32_t word)
{
    const char bytes[4] = {char(word >> 24), char(word >> 16), char(word >> 8), char(word)};
    out.append(bytes, 4);
}

/// One chunk: its length, type, data and CRC.
inline QByteArray pngChunk(const char* type, const QByteArray& data)
{
    QByteArray chunk;
    appendWord(chunk, uint32_t(data.size()));
    const QByteArray typed = QByteArray(type, 4) + data;
    chunk.append(typed);
    appendWord(chunk, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(typed.constData()), uInt(typed.size()))));
    return chunk;
}

/// Writes the picture to `path`; false when that failed.
inline bool writeHugePng(const QString& path, uint32_t side)
{
    QByteArray header;
    appendWord(header, side);
    appendWord(header, side);
    header.append(char(1)); // bit depth
    header.append(char(0)); // grey
    header.append(3, char(0)); // compression, filter, interlace
    z_stream stream = {};
    if (deflateInit(&stream, Z_BEST_COMPRESSION) != Z_OK)
        return false;
    std::vector<Bytef> row(1 + (side + 7) / 8, 0);
    std::vector<Bytef> buffer(1 << 16);
    QByteArray packed;
    for (uint32_t y = 0; y <= side; ++y) {
        const bool last = y == side;
        stream.next_in = last ? nullptr : row.data();
        stream.avail_in = last ? 0 : uInt(row.size());
        do {
            stream.next_out = buffer.data();
            stream.avail_out = uInt(buffer.size());
            deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            packed.append(reinterpret_cast<const char*>(buffer.data()), int(buffer.size() - stream.avail_out));
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("\x89PNG\r\n\x1a\n", 8) == 8
           && file.write(pngChunk("IHDR", header)) > 0 && file.write(pngChunk("IDAT", packed)) > 0
           && file.write(pngChunk("IEND", QByteArray())) > 0;
}

} // namespace icontest
