/*
 * Reads files through two interchangeable back ends, C buffered streams and QFile, and lists
 * folders. Each constructor does the opening and the size check, so a caller tests isOpen once,
 * and a closed object answers the read calls with a failure value. PlexaFolderLister takes a
 * snapshot of the folder in open and hands it out entry by entry in next.
 */
#include "PlexaFile.h"

#include "qelBase/BoundedFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <climits>
#include <cstring>

#include <unistd.h>

QVPlexaFile::~QVPlexaFile() = default;

// -- Buffered C streams --------------------------------------------------------------

QVPlexaFile_stdio::QVPlexaFile_stdio(const char* path, const char* mode)
{
    // Pure read modes go through a descriptor, so that the check for a regular file applies to the
    // very file the stream then reads. Modes that write, or that contain '+', use fopen and leave
    // m_refusal empty.
    if (mode && mode[0] == 'r' && !std::strchr(mode, '+')) {
        const int fd = qel::openRegularFile(path, &m_refusal);
        if (fd < 0)
            return;
        m_stream = ::fdopen(fd, mode);
        // fdopen takes over the descriptor only when it succeeds, so on failure it has to be
        // closed here or it leaks.
        if (!m_stream) {
            ::close(fd);
            return;
        }
    } else {
        m_stream = std::fopen(path, mode);
    }
    if (!m_stream)
        return;
    // Stays -1 when the seek to the end fails; that becomes m_size 0 below, which isOpen reports
    // as not open.
    long size = -1;
    if (std::fseek(m_stream, 0, SEEK_END) == 0)
        size = std::ftell(m_stream);
    // Without this the first read would start at the end of the file.
    std::fseek(m_stream, 0, SEEK_SET);
    // Positions are 32-bit: a larger file is not opened, nor is an empty one.
    m_size = size > 0 && size <= long(INT32_MAX) ? int32_t(size) : 0;
}

QVPlexaFile_stdio::~QVPlexaFile_stdio()
{
    if (m_stream)
        std::fclose(m_stream);
}

bool QVPlexaFile_stdio::seek(int32_t position)
{
    return m_stream && position >= 0 && std::fseek(m_stream, long(position), SEEK_SET) == 0;
}

int32_t QVPlexaFile_stdio::read(void* buffer, int32_t count)
{
    if (!m_stream)
        return -1;
    if (count <= 0)
        return 0;
    // A short count means the end of the file or a read error; the two are not told apart.
    return int32_t(std::fread(buffer, 1, size_t(count), m_stream));
}

bool QVPlexaFile_stdio::readLine(char* buffer, int32_t capacity)
{
    // One byte of text and the terminator need a capacity of 2; anything less is reported as the
    // end, so a reading loop stops.
    if (!m_stream || capacity < 2)
        return true;
    return std::fgets(buffer, int(capacity), m_stream) == nullptr;
}

// -- Qt ----------------------------------------------------------------------------------

QPlexaFile::QPlexaFile(const QString& path, const char* mode) : m_file(std::make_unique<QFile>(path))
{
    QIODevice::OpenMode openMode;
    if (std::strcmp(mode, "rb") == 0)
        openMode = QIODevice::ReadOnly;
    else if (std::strcmp(mode, "r") == 0)
        openMode = QIODevice::ReadOnly | QIODevice::Text;
    else
        return;
    QString refusal;
    m_open = qel::openForReading(*m_file, openMode, &refusal);
    // Positions are 32-bit.
    if (m_open && m_file->size() > qint64(INT32_MAX)) {
        // The QFile itself stays open until the destructor; clearing m_open is what makes every
        // other method refuse it.
        m_open = false;
        refusal = qel::largerThan(INT32_MAX);
    }
    if (!m_open)
        m_refusal = refusal.toStdString();
}

QPlexaFile::~QPlexaFile()
{
    m_file->close();
}

int32_t QPlexaFile::size() const
{
    return m_open ? int32_t(m_file->size()) : -1;
}

bool QPlexaFile::seek(int32_t position)
{
    return m_open && position >= 0 && m_file->seek(position);
}

int32_t QPlexaFile::read(void* buffer, int32_t count)
{
    if (!m_open)
        return -1;
    if (count <= 0)
        return 0;
    return int32_t(m_file->read(static_cast<char*>(buffer), count));
}

bool QPlexaFile::readLine(char* buffer, int32_t capacity)
{
    if (!m_open || capacity < 2)
        return true;
    // Qt gives the line's length, or 0 or less when nothing was read, so an error also counts as
    // the end.
    return m_file->readLine(buffer, capacity) <= 0;
}

// -- Factories -----------------------------------------------------------------------------

qvPlexaFileFactory::~qvPlexaFileFactory() = default;

std::unique_ptr<QVPlexaFile> qvPlexaFileFactory::open(const std::string& path, const char* mode) const
{
    return std::make_unique<QVPlexaFile_stdio>(path.c_str(), mode);
}

std::unique_ptr<QVPlexaFile> QPlexaFileFactory::open(const std::string& path, const char*) const
{
    return std::make_unique<QPlexaFile>(QString::fromStdString(path), "rb");
}

// -- Folder lister ---------------------------------------------------------------------------

void PlexaFolderLister::open(const std::string& path)
{
    close();
    const QFileInfoList entries = QDir(QString::fromStdString(path)).entryInfoList();
    m_items.reserve(size_t(entries.size()));
    for (const QFileInfo& info : entries)
        m_items.push_back({info.fileName().toStdString(), info.isDir()});
}

PlexaFolderLister::Entry PlexaFolderLister::next(std::string& name)
{
    // Repeated calls at the end keep returning End and leave `name` as it was.
    if (m_next >= m_items.size())
        return End;
    const Item& item = m_items[m_next++];
    name = item.name;
    return item.folder ? Folder : File;
}

void PlexaFolderLister::close()
{
    m_items.clear();
    m_next = 0;
}
