/*
 * Builds the names and paths a bounce or stem export writes to, and creates the stems folder and
 * its text file. The steps chain: the result of sessionName suits stemsFolderName, whose result
 * names the folder for createStemsFolder, and the path that returns is what writeInfoFile and
 * stemPath take. Failure comes back as an empty string or false, so check each result before the
 * next step.
 */
#include "Bouncing/BounceFiles.h"

#include "qelBase/NewFile.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTextStream>

#include <unistd.h>

namespace BounceFiles {

namespace {

constexpr int kMaxFileNameBytes = 255;

bool bounceFilesKeptByte(char c)
{
    // Bytes of a multi-byte UTF-8 character all lie above 127 and fail these ranges, so an
    // accented letter vanishes whole: "Café" gives "Caf".
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-'
           || c == '.' || c == '_';
}

} // namespace

QString sanitizeFileName(const QString& text)
{
    QByteArray kept;
    for (const char c : text.toUtf8())
        if (bounceFilesKeptByte(c))
            kept.append(c);
    int first = 0;
    while (first < kept.size() && (kept[first] == ' ' || kept[first] == '.' || kept[first] == '-'))
        ++first;
    int last = kept.size();
    while (last > first && (kept[last - 1] == ' ' || kept[last - 1] == '.'))
        --last;
    kept = kept.mid(first, last - first);
    // Only ASCII is left here, so bytes equal characters and the cut cannot split one.
    if (kept.size() > kMaxFileNameBytes)
        kept.truncate(kMaxFileNameBytes);
    return QString::fromUtf8(kept).simplified();
}

QString sessionName(const QString& sessionFolder)
{
    // A saved song lives in its package folder "<name>.vnsp".
    QString name = sessionFolder.section('/', -1);
    // The size test leaves a folder called just ".vnsp" its name, and the break removes one ending
    // at most: "a.vns.vnsp" becomes "a.vns".
    for (const QLatin1String ending : {QLatin1String(".vnsp"), QLatin1String(".vns")})
        if (name.endsWith(ending, Qt::CaseInsensitive) && name.size() > ending.size()) {
            name.chop(ending.size());
            break;
        }
    return name;
}

QString stemsFolderName(const QDateTime& now, const QString& session)
{
    // An unsaved session has no name: no double blank in its place.
    QStringList parts{now.toString("yy_MM_dd_") + now.toString("HHmm")};
    if (!session.trimmed().isEmpty())
        parts << session.trimmed();
    parts << QStringLiteral("Stems");
    return parts.join(QLatin1Char(' '));
}

QString createStemsFolder(const QDir& parent, const QString& name)
{
    // A new folder of its own: a name there in any form (a link too) is
    // taken, and one made meanwhile by another fails the export.
    QString candidate = name;
    // The suffix goes on the original name, not on the last candidate: "X", "X_1", "X_2".
    for (int suffix = 1; qel::nameTaken(QFile::encodeName(parent.absoluteFilePath(candidate)).constData()); ++suffix)
        candidate = name + QString("_%1").arg(suffix);
    if (!parent.mkdir(candidate))
        return QString();
    return QFileInfo(parent.filePath(candidate)).absoluteFilePath();
}

bool writeInfoFile(const QString& stemsFolder, const SongInfo& info)
{
    const QString path = stemsFolder + "/" + QFileInfo(stemsFolder).fileName() + ".txt";
    const int fd = qel::createNewFile(QFile::encodeName(path).constData());
    QFile file;
    // A successful open hands the descriptor to the QFile, which closes it; after a failed open it
    // is still ours to close.
    if (fd < 0 || !file.open(fd, QIODevice::WriteOnly | QIODevice::Text, QFileDevice::AutoCloseHandle)) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    QTextStream out(&file);
    out << "VARNEL SESSION NAME: " << info.session << "\n";
    out << "TEMPO: " << info.tempo << " BPM " << "\n";
    out << "TIME SIGNATURE: " << info.signature << "\n";
    out << "KEY SIGNATURE: " << info.scaleRoot << " " << info.scaleType;
    // Text waits in buffers until flushed, so a write error could be missed if the status were
    // read before this.
    out.flush();
    return out.status() == QTextStream::Ok && file.error() == QFileDevice::NoError;
}

QString stemPath(const QString& stemsFolder, const QString& displayName, int number, const QString& fileType)
{
    // Display names are user and content text: a separator or ".." must not
    // take the stem out of its folder.
    const QString name = sanitizeFileName(displayName) + QString::number(number) + "." + fileType;
    const QString folder = QDir(stemsFolder).absolutePath();
    const QString path = QDir::cleanPath(folder + "/" + name);
    const QFileInfo info(path);
    // `fileType` is not filtered: with "a/b" the file name would be "b", which differs from
    // `name`, and the path is refused.
    if (info.fileName() != name || info.absolutePath() != folder)
        return QString();
    return path;
}

QString sessionRelativeExport(const QString& path)
{
    const int at = path.lastIndexOf("Exported Clips");
    return at < 0 ? QString() : path.mid(at);
}

} // namespace BounceFiles
