#pragma once
// The container index parser, kept apart from file handling so that it can
// be driven from memory (tests, the fuzz target) as well as from a QFile.
//
// The index comes from outside the program, so every field is checked before
// it is used: reads stay inside the file, counts are bounded by the bytes
// that could hold them, offsets stay inside the file, directory lists may not
// lead back to a list being read, nesting and the total number of records are
// capped. Any violation refuses the whole index.

#include "qelVfs/qelVfsFile.h"

#include <QByteArray>
#include <QString>

class QIODevice;

namespace qelVfsIndexReader {

/// Random-access bytes of one container.
class Source
{
public:
    virtual ~Source() = default;
    virtual qint64 size() const = 0;
    /// Reads exactly len bytes at pos; false when any of them is missing.
    virtual bool readAt(qint64 pos, char* out, qint64 len) = 0;
};

class MemorySource : public Source
{
public:
    MemorySource(const char* data, qint64 size) : m_data(data), m_size(size) {}
    qint64 size() const override { return m_size; }
    bool readAt(qint64 pos, char* out, qint64 len) override;

private:
    const char* m_data;
    qint64 m_size;
};

/// Reads through a window of the device, so that the many small fields of an
/// index cost one device read per window rather than one per field.
class DeviceSource : public Source
{
public:
    static constexpr qint64 DefaultWindow = 64 * 1024;

    /// `window` bytes are read at a time; the fuzz target makes it small so
    /// that small inputs move the window too.
    DeviceSource(QIODevice& device, qint64 size, qint64 window = DefaultWindow)
        : m_device(device), m_size(size), m_windowSize(window)
    {
    }
    qint64 size() const override { return m_size; }
    bool readAt(qint64 pos, char* out, qint64 len) override;

private:
    QIODevice& m_device;
    qint64 m_size;
    qint64 m_windowSize;
    QByteArray m_window;
    qint64 m_windowStart = 0;
};

/// Size of the header before the index tag.
constexpr qint64 HeaderSize = 20;
/// A name is one path component; file systems allow 255 bytes, so anything
/// beyond this is damage, not a name.
constexpr int32_t MaxNameLength = 4096;
/// Deeper nesting than any content uses; also bounds the parser's recursion.
constexpr int MaxDepth = 256;

/// Reads the index at indexPos ("vfsi", N, N directory entries) into root.
/// An empty key reads plain names. On failure root is left empty and
/// *problem (when given) says what was wrong, in words for the log.
bool readIndex(Source& source, qint64 indexPos, const QByteArray& key,
               qelVfsFile::qelVfsDirEntry& root, QString* problem);

/// Name bytes as stored (length prefix removed) to the name: plain names end
/// at the first zero byte; scrambled names are descrambled first and end at
/// the first zero of the result, so a character equal to its key character
/// (stored as a zero byte) does not cut the name.
QString decodeName(const QByteArray& stored, const QByteArray& key);

/// XORs UTF-16 unit i of name with key byte (first + i) mod key length.
QString descrambleName(const QString& name, const QByteArray& key, int first);

/// XORs data[i] with key byte (position + i) mod key length.
void descramble(char* data, qint64 length, qint64 position, const QByteArray& key);

} // namespace qelVfsIndexReader
