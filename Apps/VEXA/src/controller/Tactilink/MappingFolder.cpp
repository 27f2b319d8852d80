#include "controller/Tactilink/MappingFolder.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QtDebug>

namespace qel::Tactilink {

namespace {

const QString kSubFolder = QStringLiteral("Custom Mapping");
QString suffixOf(MappingFolder::Part part)
{
    return part == MappingFolder::Part::Targets ? QStringLiteral(".targets") : QStringLiteral(".map");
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
    QFile file(path);
    if (!file.exists())
        return {};
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning().noquote() << "The MIDI mapping" << path << "cannot be read:" << file.errorString();
        return {};
    }
    return file.read(maxBytes);
}

bool MappingFolder::save(const QString& deviceName, const QByteArray& bytes, Part part) const
{
    const QString path = filePath(deviceName, part);
    if (path.isEmpty())
        return false;
    if (bytes.isEmpty()) {
        if (!QFile::exists(path) || QFile::remove(path))
            return true;
        qWarning().noquote() << "The MIDI mapping" << path << "cannot be deleted";
        return false;
    }
    if (!QDir().mkpath(m_folder)) {
        qWarning().noquote() << "The folder" << m_folder << "cannot be made; the MIDI mapping is not saved";
        return false;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        qWarning().noquote() << "The MIDI mapping" << path << "cannot be saved:" << file.errorString();
        return false;
    }
    return true;
}

} // namespace qel::Tactilink
