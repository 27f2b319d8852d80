#pragma once

#include <QSettings>
#include <QString>
#include <QTemporaryDir>

namespace varnel::test {

/// A temporary folder for one test, removed with the object. Also points
/// QSettings (user scope, native and INI format) into it, so that settings a
/// test writes never reach the user's own.
class TempDir
{
public:
    TempDir();
    ~TempDir();

    bool isValid() const { return m_dir.isValid(); }
    QString path() const { return m_dir.path(); }
    /// Absolute path of `name` inside the folder.
    QString filePath(const QString& name) const { return m_dir.filePath(name); }
    /// Writes `bytes` to `name` inside the folder (creating sub-folders); returns its path.
    QString writeFile(const QString& name, const QByteArray& bytes) const;

private:
    QTemporaryDir m_dir;
};

} // namespace varnel::test
