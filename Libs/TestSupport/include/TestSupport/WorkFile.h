#pragma once
// The work file a writer of the program writes beside a name until it is
// whole (qel::ReplacingFile: "." + the name + "." + a tag + ".part"), for
// the tests that look at what is written before it takes the name.

#include <QDir>
#include <QFileInfo>
#include <QString>
#include <QStringList>

namespace varnel::test {

/// The work files beside `path`, by name.
inline QStringList workFilesBeside(const QString& path)
{
    const QFileInfo name(path);
    return QDir(name.absolutePath())
        .entryList({"." + name.fileName() + ".*.part"}, QDir::Files | QDir::Hidden, QDir::Name);
}

/// The one work file beside `path`, whole path; empty when there is not
/// exactly one.
inline QString workFileBeside(const QString& path)
{
    const QStringList found = workFilesBeside(path);
    return found.size() == 1 ? QFileInfo(path).absolutePath() + QLatin1Char('/') + found[0] : QString();
}

} // namespace varnel::test
