#include "controller/Tactilink/MappingFolder.h"

#include "qelBase/BoundedFile.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QtDebug>

#include <cerrno>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace qel::Tactilink {

namespace {

const QString kSubFolder = QStringLiteral("Custom Mapping");
QString suffixOf(MappingFolder::Part part)
{
    return part == MappingFolder::Part::Targets ? QStringLiteral(".targets") : QStringLiteral(".map");
}

QString describe(MappingFolder::Part part)
{
    return part == MappingFolder::Part::Targets ? QStringLiteral("The targets of the MIDI mapping")
                                                : QStringLiteral("The MIDI mapping");
}

/// What reading a file gave: its first bytes, or why it was not read.
struct FileRead
{
    QByteArray bytes;
    /// Empty when read, or when there is no file.
    QString refusal;
    /// It holds more than was read.
    bool longer = false;
};

/// The first `maxBytes` of the regular file at `path` (links followed).
FileRead readRegularFile(const QString& path, qint64 maxBytes)
{
    FileRead read;
    errno = 0;
    const Descriptor file(openRegularFile(path, &read.refusal));
    if (file.get() < 0) {
        // No file (or no folder) is no mapping, not a fault.
        if (errno == ENOENT || errno == ENOTDIR)
            read.refusal.clear();
        return read;
    }
    readOpenedRegularFile(file.get(), maxBytes, &read.bytes, &read.refusal, &read.longer);
    return read;
}

bool isRefused(QChar c)
{
    static const QString refused = QStringLiteral("/\\:*?\"<>|");
    return c.category() == QChar::Other_Control || refused.contains(c);
}

} // namespace

MappingFolder::MappingFolder(const QString& userDataFolder)
    : m_folder(userDataFolder.isEmpty() ? QString() : QDir(userDataFolder).filePath(kSubFolder))
{
}

QString MappingFolder::fileName(const QString& deviceName, Part part)
{
    QString name = deviceName;
    for (QChar& c : name)
        if (isRefused(c))
            c = QLatin1Char('_');
    // No hidden file, and never "." or "..".
    for (QChar& c : name) {
        if (c != QLatin1Char('.'))
            break;
        c = QLatin1Char('_');
    }
    if (name.isEmpty())
        name = QStringLiteral("_");
    return name + suffixOf(part);
}

QString MappingFolder::filePath(const QString& deviceName, Part part) const
{
    return m_folder.isEmpty() ? QString() : m_folder + QLatin1Char('/') + fileName(deviceName, part);
}

QByteArray MappingFolder::load(const QString& deviceName, qint64 maxBytes, Part part) const
{
    const QString path = filePath(deviceName, part);
    if (path.isEmpty())
        return {};
    FileRead read = readRegularFile(path, maxBytes);
    if (!read.refusal.isEmpty()) {
        qWarning().noquote() << describe(part) << path << "is not read:" << read.refusal;
        return {};
    }
    if (read.longer)
        qWarning().noquote() << describe(part) << path << "is longer than" << maxBytes
                             << "bytes; the rest is not read";
    return std::move(read.bytes);
}

bool MappingFolder::save(const QString& deviceName, const QByteArray& bytes, Part part) const
{
    const QString path = filePath(deviceName, part);
    if (path.isEmpty())
        return false;
    const QByteArray name = QFile::encodeName(path);
    struct stat entry = {};
    const bool there = ::lstat(name.constData(), &entry) == 0;
    if (bytes.isEmpty()) {
        // A link goes itself, not what it points to.
        if (!there || ::unlink(name.constData()) == 0)
            return true;
        const QString error = errorText(errno);
        qWarning().noquote() << describe(part) << path << "cannot be deleted:" << error;
        return false;
    }
    if (!QDir().mkpath(m_folder)) {
        qWarning().noquote() << "The folder" << m_folder << "cannot be made; the MIDI mapping is not saved";
        return false;
    }
    // Whatever else is in the file's place (a link, a FIFO) is replaced,
    // never written through: a save would replace what a link points to,
    // anywhere, a device even.
    if (there && !S_ISREG(entry.st_mode) && (S_ISDIR(entry.st_mode) || ::unlink(name.constData()) != 0)) {
        qWarning().noquote() << describe(part) << path << "cannot be saved: something else is in its place";
        return false;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        qWarning().noquote() << describe(part) << path << "cannot be saved:" << file.errorString();
        return false;
    }
    return true;
}

} // namespace qel::Tactilink
