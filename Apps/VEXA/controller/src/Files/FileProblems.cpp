/*
 * Explains in translated words why a path cannot be read or written, with an empty string meaning
 * that no obstacle was found.
 */
#include "Files/FileProblems.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

namespace fileproblems {

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("FileProblems", text);
}

} // namespace

QString whyUnreadable(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists()) {
        if (info.fileName().contains(QChar::ReplacementCharacter))
            return tr("its name holds characters this system cannot spell; rename the file and try again");
        return tr("there is no such file");
    }
    if (!info.isFile())
        return tr("it is not a file");
    QFile file(path);
    // Opening the file is the real test, as it also brings the system's own error text; the file
    // closes when `file` goes out of scope.
    if (!file.open(QIODevice::ReadOnly))
        return tr("it cannot be opened (%1)").arg(file.errorString());
    return QString();
}

QString whyUnwritable(const QString& path)
{
    const QFileInfo info(path);
    if (info.exists())
        return info.isFile() && info.isWritable() ? QString() : tr("it may not be written");
    // For a file yet to be made, its folder decides.
    const QFileInfo folder(info.absolutePath());
    if (!folder.isDir())
        return tr("its folder does not exist");
    if (!folder.isWritable())
        return tr("its folder may not be written");
    return QString();
}

} // namespace fileproblems
