#pragma once
// The work file a writer of the program writes beside a name until it is
// whole (qel::ReplacingFile: "." + the name + "." + a tag + ".part"), and
// the work folder a new package is filled in (qel::NewFolder, named alike),
// for the tests that look at what is written before it takes the name.

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace varnel::test {

/// The work entries of `kind` (QDir::Files, QDir::Dirs) beside `path`, by
/// name.
inline QStringList workEntriesBeside(const QString& path, QDir::Filters kind)
{
    const QFileInfo name(path);
    return QDir(name.absolutePath()).entryList({"." + name.fileName() + ".*.part"}, kind | QDir::Hidden, QDir::Name);
}

/// The work files beside `path`, by name.
inline QStringList workFilesBeside(const QString& path)
{
    return workEntriesBeside(path, QDir::Files);
}

/// The work folders a new package is filled in beside `path`, its name
/// (qel::NewFolder), by name.
inline QStringList workFoldersBeside(const QString& path)
{
    return workEntriesBeside(path, QDir::Dirs);
}

/// The one work file beside `path`, whole path; empty when there is not
/// exactly one.
inline QString workFileBeside(const QString& path)
{
    const QStringList found = workFilesBeside(path);
    return found.size() == 1 ? QFileInfo(path).absolutePath() + QLatin1Char('/') + found[0] : QString();
}

/// Every entry below `folder`, hidden ones too, by its path there, in
/// order, joined by ", "; the random tag of a work name, and of the note of
/// a journal that names one, as "<tag>". The entries named in `besides` (in
/// `folder` itself) and what they hold are left out.
inline QString entriesBelow(const QString& folder, const QStringList& besides = {})
{
    static const QRegularExpression tag(QStringLiteral("(^|\\.)[a-z0-9]{8}\\.(part|pending|pending-folder)$"));
    QStringList found;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QStringList parts = QDir(folder).relativeFilePath(it.next()).split(QLatin1Char('/'));
        if (besides.contains(parts.first()))
            continue;
        parts.replaceInStrings(tag, QStringLiteral("\\1<tag>.\\2"));
        found << parts.join(QLatin1Char('/'));
    }
    found.sort();
    return found.join(QStringLiteral(", "));
}

} // namespace varnel::test
