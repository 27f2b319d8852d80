/*
 * Points user-scope QSettings at a folder inside the temporary directory while the object lives,
 * then back at the test-mode folder, and writes files into that directory. The path is set for the
 * whole process and reaches only QSettings objects made afterwards, so build this object first.
 */
#include "TestSupport/TempDir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace varnel::test {

TempDir::TempDir()
{
    const QString settings = m_dir.filePath("settings");
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings);
}

TempDir::~TempDir()
{
    // Back to the test-mode location the test main chose.
    const QString fallback = QDir::home().filePath(".qttest/config");
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, fallback);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, fallback);
}

QString TempDir::writeFile(const QString& name, const QByteArray& bytes) const
{
    const QString path = filePath(name);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // A short write counts as a failure too. The caller learns of either only by a null string.
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        return QString();
    return path;
}

} // namespace varnel::test
