/*
 * Finds or creates application folders and works on path text. Both application-folder functions
 * choose a base and let `appFolderBelow` descend from it through `cdAndCreate`; the all-users one
 * falls back to the per-user base. The component functions forward to qel::statepath, while the
 * folder test and the name fitting create nothing on disk.
 */
#include "qelUtils/path.h"

#include "StateMap/StatePath.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QtGlobal>

namespace qelUtils::path {

namespace {

QString userDataBase()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty()) {
        qCritical("Could not locate User Application Data directory!");
        base = QDir::homePath();
    }
    return base;
}

// The nesting is the reverse of the parameter order: base/organisation/application.
QString appFolderBelow(QString base, const QString& application, const QString& organisation)
{
    base = cdAndCreate(base, organisation);
    return cdAndCreate(base, application);
}

} // namespace

QString userAppFolder(const QString& application, const QString& organisation)
{
    return appFolderBelow(userDataBase(), application, organisation);
}

QString globalAppFolder(const QString& application, const QString& organisation)
{
    const QString user = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    const QStringList all = QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation);
    for (const QString& candidate : all) {
        // Qt lists the user's own writable folder first, so without this skip it would normally
        // win over the all-users folders.
        if (candidate == user)
            continue;
        const QFileInfo info(candidate);
        // The candidate itself must already exist; only the two levels below it are created.
        if (info.isDir() && info.isWritable())
            return appFolderBelow(candidate, application, organisation);
    }
    return appFolderBelow(userDataBase(), application, organisation);
}

QString cdAndCreate(QString base, QString sub)
{
    QDir dir(base);
    if (!dir.cd(sub)) {
        // mkpath, not mkdir: on a fresh account even the XDG data folder may
        // be missing.
        dir.mkpath(sub);
        // This second cd decides, not the result of mkpath, so a folder that something else
        // created in the meantime is accepted too. The failed first cd left `dir` at `base`, so
        // `sub` is still resolved from there.
        if (!dir.cd(sub))
            qFatal("Could not create path %s/%s", base.toUtf8().constData(), sub.toUtf8().constData());
    }
    return dir.path();
}

QString musicFolder()
{
    const QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    return !music.isEmpty() && QFileInfo(music).isDir() ? music
                                                         : QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
}

QString lastComponent(const QString& path)
{
    return qel::statepath::lastComponent(path);
}

QString firstComponent(QString& path)
{
    return qel::statepath::firstComponent(path);
}

bool isInsideFolder(const QString& canonicalFile, const QStringList& folders)
{
    for (const QString& folder : folders) {
        const QString root = QFileInfo(folder).canonicalFilePath();
        if (root.isEmpty())
            continue;
        // "/" as the root would otherwise need a second slash.
        const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
        // The closing slash makes the match end at a whole component: "/music/a" does not contain
        // "/music/ab/x.wav", nor does a folder contain itself.
        if (canonicalFile.startsWith(prefix))
            return true;
    }
    return false;
}

QString fittedName(const QString& prefix, const QString& name, const QString& suffix, int maxBytes)
{
    // Measures the assembled name after encoding, because one character can take several bytes:
    // "ä" takes two in UTF-8.
    auto bytes = [&](const QString& middle) { return QFile::encodeName(prefix + middle + suffix).size(); };
    if (bytes(name) <= maxBytes)
        return prefix + name + suffix;
    if (bytes(QString()) > maxBytes)
        return QString();
    // A leading "." starts no extension (".profile").
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    QString stem = dot > 0 ? name.left(dot) : name;
    QString extension = dot > 0 ? name.mid(dot) : QString();
    // One character less: a surrogate pair goes whole.
    auto chop = [](QString& text) {
        text.chop(text.size() >= 2 && text.at(text.size() - 1).isLowSurrogate() ? 2 : 1);
    };
    // With no prefix or suffix and `maxBytes` 8, "recording.wav" shrinks to "reco.wav".
    while (!stem.isEmpty() && bytes(stem + extension) > maxBytes)
        chop(stem);
    // Reached with bytes to spare only once the stem is gone. It ends at the latest with an empty
    // extension, since prefix and suffix were found to fit on their own.
    while (bytes(stem + extension) > maxBytes)
        chop(extension);
    return prefix + stem + extension + suffix;
}

} // namespace qelUtils::path
