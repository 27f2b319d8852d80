/*
 * Turns the stored index of a container into a tree of directory and file entries, and undoes the
 * XOR scrambling of names and data. The parser asks a source for bytes at absolute positions,
 * which come from memory or through a window over a device. A directory record holds offsets to
 * its child lists, so parsing recurses into those lists while the position in the current list
 * moves on record by record. The first failed check is recorded and passed up as false through all
 * levels, and the half-built tree is then discarded.
 */
#include "qelVfsIndexReader.h"

#include "qelBase/ByteOrder.h"

#include <QIODevice>

#include <algorithm>
#include <cstring>

namespace qelVfsIndexReader {

namespace {

// Smallest stored sizes: a directory entry is a length, an empty name and
// four int32 fields; a file entry a length, an empty name and two fields.
constexpr qint64 MinDirEntrySize = 4 + 16;
constexpr qint64 MinFileEntrySize = 4 + 8;

using DirEntry = qelVfsFile::qelVfsDirEntry;
using FileEntry = qelVfsFile::qelVfsFileEntry;

// Good for one readIndex() call, since the budget, the open lists and the problem text are not
// reset. The source and the key are held by reference and must outlive the parser.
class Parser
{
public:
    // Directories and files draw on the same budget: a container of 1200 bytes allows 1200 / 12 +
    // 64 = 164 records. m_size must stay declared before m_budget, which is computed from it.
    Parser(Source& source, const QByteArray& key)
        : m_source(source), m_key(key), m_size(source.size()),
          // Entries of a sound index never overlap, so the file cannot hold
          // more of them than this; lists shared by several entries could
          // otherwise multiply into an unbounded number of records. The
          // slack covers the empty records of lists with offset -1.
          m_budget(m_size / MinFileEntrySize + 64)
    {
    }

    bool readIndex(qint64 pos, DirEntry& root)
    {
        char tag[4];
        if (!m_source.readAt(pos, tag, 4) || std::memcmp(tag, "vfsi", 4) != 0)
            return fail(QStringLiteral("index hdr was not vfsi"));
        pos += 4;
        int32_t count = 0;
        if (!readInt(pos, count))
            return false;
        if (!checkCount(pos, count, MinDirEntrySize))
            return false;
        // The top list counts as open for the whole run, so a directory whose list offset leads
        // back here is refused as a loop.
        m_open.push_back(static_cast<int32_t>(pos));
        root.subdirectories.resize(static_cast<size_t>(count));
        // readDir() leaves pos behind the record it read, which is where the next sibling starts.
        for (DirEntry& d : root.subdirectories) {
            if (!readDir(pos, d, 1))
                return false;
        }
        return true;
    }

    QString problem() const { return m_problem; }

private:
    // Keeps the first reason, which comes from the check that actually failed, and returns false
    // so that callers can write "return fail(...)".
    bool fail(const QString& reason)
    {
        if (m_problem.isEmpty())
            m_problem = reason;
        return false;
    }

    // Moves pos on only when the read succeeds.
    bool readInt(qint64& pos, int32_t& value)
    {
        char bytes[4];
        if (!m_source.readAt(pos, bytes, 4))
            return fail(QStringLiteral("index is truncated"));
        value = qel::le::load<int32_t>(bytes);
        pos += 4;
        return true;
    }

    bool readName(qint64& pos, QString& name)
    {
        int32_t length = 0;
        if (!readInt(pos, length))
            return false;
        // Checked before the buffer is allocated, so a damaged length can neither be negative nor
        // request a huge block.
        if (length < 0 || length > MaxNameLength)
            return fail(QStringLiteral("name length out of range"));
        QByteArray stored(length, Qt::Uninitialized);
        if (!m_source.readAt(pos, stored.data(), length))
            return fail(QStringLiteral("index is truncated"));
        pos += length;
        name = decodeName(stored, m_key);
        return true;
    }

    /// Takes count records from the budget, and checks that count entries of
    /// at least entrySize bytes fit between pos and the end of the file.
    bool checkCount(qint64 pos, int32_t count, qint64 entrySize)
    {
        if (count < 0)
            return fail(QStringLiteral("negative entry count"));
        // With 100 bytes left, at most 5 directories of 20 bytes or 8 files of 12 bytes can
        // follow.
        if (entrySize > 0 && count > (m_size - pos) / entrySize)
            return fail(QStringLiteral("entry count larger than the file"));
        return take(count);
    }

    bool take(int32_t count)
    {
        // count must not be negative, or the budget would grow; both callers check that first.
        if (count > m_budget)
            return fail(QStringLiteral("too many entries"));
        m_budget -= count;
        return true;
    }

    // Covers only where a list starts; checkCount() and the reads themselves guard its end.
    bool checkOffset(int32_t offset)
    {
        if (offset < HeaderSize || offset >= m_size)
            return fail(QStringLiteral("offset outside the file"));
        return true;
    }

    // pos enters at the start of a record and leaves right after its four fields, whatever the
    // child lists did: a record named "UI" takes 4 + 2 + 16 = 22 bytes. Child lists are read
    // through positions of their own.
    bool readDir(qint64& pos, DirEntry& dir, int depth)
    {
        if (depth > MaxDepth)
            return fail(QStringLiteral("directories nested too deep"));
        int32_t subOffset = 0, subCount = 0, fileOffset = 0, fileCount = 0;
        if (!readName(pos, dir.name) || !readInt(pos, subOffset) || !readInt(pos, subCount)
            || !readInt(pos, fileOffset) || !readInt(pos, fileCount))
            return false;

        if (subOffset == -1) {
            // The list is as long as its count even without entries to read.
            if (subCount < 0)
                return fail(QStringLiteral("negative entry count"));
            // The budget is charged before the resize, because here no bytes in the file back the
            // count and nothing else limits the allocation.
            if (!take(subCount))
                return false;
            dir.subdirectories.resize(static_cast<size_t>(subCount));
        } else {
            if (!checkOffset(subOffset) || !checkCount(subOffset, subCount, MinDirEntrySize))
                return false;
            // A list already being read further up would repeat for ever.
            if (std::find(m_open.begin(), m_open.end(), subOffset) != m_open.end())
                return fail(QStringLiteral("directory loop"));
            // Only lists on the current path are open. Two sibling directories may therefore share
            // one list, as it is popped after the first has read it. Early returns skip the pop,
            // which does no harm because the whole parse ends there.
            m_open.push_back(subOffset);
            dir.subdirectories.resize(static_cast<size_t>(subCount));
            qint64 subPos = subOffset;
            for (DirEntry& sub : dir.subdirectories) {
                if (!readDir(subPos, sub, depth + 1))
                    return false;
            }
            m_open.pop_back();
        }

        // With offset -1 the file count is ignored and the list stays empty, unlike the directory
        // list above.
        if (fileOffset != -1) {
            if (!checkOffset(fileOffset) || !checkCount(fileOffset, fileCount, MinFileEntrySize))
                return false;
            dir.files.resize(static_cast<size_t>(fileCount));
            qint64 filePos = fileOffset;
            for (FileEntry& f : dir.files) {
                if (!readFile(filePos, f))
                    return false;
            }
        }
        return true;
    }

    bool readFile(qint64& pos, FileEntry& file)
    {
        if (!readName(pos, file.name) || !readInt(pos, file.offset) || !readInt(pos, file.size))
            return false;
        // -1 stands for 0 (proxies read it so); other negative values are
        // refused when the file is opened.
        const qint64 start = file.offset == -1 ? 0 : file.offset;
        const qint64 length = file.size == -1 ? 0 : file.size;
        // Both values are widened to qint64, so the sum of two int32 fields cannot wrap. In a
        // container of 1000 bytes, offset 900 with size 100 passes and size 101 is refused.
        if (start >= 0 && length >= 0 && start + length > m_size)
            return fail(QStringLiteral("file data outside the container"));
        return true;
    }

    Source& m_source;
    const QByteArray& m_key;
    const qint64 m_size;
    qint64 m_budget;
    std::vector<int32_t> m_open; // offsets of the directory lists being read
    QString m_problem;
};

} // namespace

bool MemorySource::readAt(qint64 pos, char* out, qint64 len)
{
    // Subtracting len instead of adding it to pos keeps a huge pos from overflowing; a len above
    // m_size makes the limit negative and refuses every pos.
    if (pos < 0 || len < 0 || pos > m_size - len)
        return false;
    std::memcpy(out, m_data + pos, static_cast<size_t>(len));
    return true;
}

bool DeviceSource::readAt(qint64 pos, char* out, qint64 len)
{
    if (pos < 0 || len < 0 || pos > m_size - len)
        return false;
    // A read larger than the window goes straight to the device and leaves the window as it was.
    if (len > m_windowSize) {
        return m_device.seek(pos) && m_device.read(out, len) == len;
    }
    // A new window starts exactly at pos, as index fields are mostly read forwards. Near the end
    // of the device it is shorter than m_windowSize, which is fine as long as it covers len.
    if (pos < m_windowStart || pos + len > m_windowStart + m_window.size()) {
        if (!m_device.seek(pos))
            return false;
        m_window = m_device.read(m_windowSize);
        // Set before the length check, so that start and contents still belong together after a
        // short read.
        m_windowStart = pos;
        if (m_window.size() < len)
            return false;
    }
    std::memcpy(out, m_window.constData() + (pos - m_windowStart), static_cast<size_t>(len));
    return true;
}

bool readIndex(Source& source, qint64 indexPos, const QByteArray& key,
               qelVfsFile::qelVfsDirEntry& root, QString* problem)
{
    Parser parser(source, key);
    root = qelVfsFile::qelVfsDirEntry();
    if (parser.readIndex(indexPos, root))
        return true;
    // Drops whatever was read before the failure.
    root = qelVfsFile::qelVfsDirEntry();
    if (problem)
        *problem = parser.problem();
    return false;
}

// The key works on UTF-16 units, so UTF-8 decoding has to come before the XOR: a character stored
// in two bytes uses up one key byte, not two.
QString decodeName(const QByteArray& stored, const QByteArray& key)
{
    if (key.isEmpty()) {
        const int end = stored.indexOf('\0');
        return QString::fromUtf8(stored.constData(), end < 0 ? stored.size() : end);
    }
    // With its size: the QByteArray overload would stop at the first zero.
    QString name = descrambleName(QString::fromUtf8(stored.constData(), stored.size()), key, 0);
    const int end = name.indexOf(QChar(0));
    if (end >= 0)
        name.truncate(end);
    return name;
}

QString descrambleName(const QString& name, const QByteArray& key, int first)
{
    QString result = name;
    if (key.isEmpty())
        return result;
    const int n = key.size();
    QChar* units = result.data();
    for (int i = 0; i < result.size(); ++i) {
        // The unsigned cast matters where char is signed: a key byte 0x80 would otherwise widen to
        // 0xFF80 and change the upper half of the unit as well.
        const auto k = static_cast<unsigned char>(key[(first + i) % n]);
        units[i] = QChar(static_cast<ushort>(units[i].unicode() ^ k));
    }
    return result;
}

void descramble(char* data, qint64 length, qint64 position, const QByteArray& key)
{
    if (key.isEmpty() || length <= 0)
        return;
    const qint64 n = key.size();
    const char* k = key.constData();
    // Starting from the position lets data be read in pieces from anywhere: with a 4-byte key,
    // position 6 begins at key byte 2. position must not be negative, as j indexes the key
    // directly.
    qint64 j = position % n;
    for (qint64 i = 0; i < length; ++i) {
        data[i] = static_cast<char>(data[i] ^ k[j]);
        if (++j == n)
            j = 0;
    }
}

} // namespace qelVfsIndexReader
