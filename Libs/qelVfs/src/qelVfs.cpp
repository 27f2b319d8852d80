/*
 * Mounts container files, named singly or found in watched folders, and answers path lookups from
 * the merged index. The public methods turn UTF-8 into QString and forward to the private object,
 * which holds the mounted containers, the refused ones and the watcher. A direct call, a folder
 * scan and a change to a refused file all end in addContainer, which merges a container only after
 * its index has been read whole.
 */
#include "qelVfs/qelVfs.h"

#include "qelVfsPrivate.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

/// Splits a lower-cased path into the directory part and the name at its
/// last "/". Without a "/" the directory part is the whole path and the name
/// is nameWithoutSlash.
void splitPath(const QString& p, QString& dirPart, QString& name, const QString& nameWithoutSlash)
{
    // "ui/skin/a.png" gives "ui/skin" and "a.png"; "ui/" gives "ui" and an empty name.
    const int slash = p.lastIndexOf(QLatin1Char('/'));
    if (slash < 0) {
        dirPart = p;
        name = nameWithoutSlash;
    } else {
        dirPart = p.left(slash);
        name = p.mid(slash + 1);
    }
}

} // namespace

qelVfs::qelVfs() : d(new qelVfsPrivate) {}

qelVfs::~qelVfs()
{
    delete d;
}

bool qelVfs::addPath(const char* folder)
{
    return d->addPath(QString::fromUtf8(folder));
}

bool qelVfs::addContainer(const char* file)
{
    return d->addContainer(QString::fromUtf8(file));
}

IQelVfsFileProxy* qelVfs::createFileProxy(const char* path) const
{
    return d->createFileProxy(QString::fromUtf8(path));
}

int qelVfs::fileType(const char* path) const
{
    return d->fileType(QString::fromUtf8(path));
}

const qelVfsIndex& qelVfs::index() const
{
    return d->index;
}

//==============================================================================

qelVfsPrivate::qelVfsPrivate()
{
    connect(&watcher, &QFileSystemWatcher::directoryChanged, this, &qelVfsPrivate::scanPath);
    connect(&watcher, &QFileSystemWatcher::fileChanged, this, &qelVfsPrivate::retryContainer);
}

qelVfsPrivate::~qelVfsPrivate() = default;

// Looks at the first four bytes only. A file that is shorter or cannot be opened is no container.
bool qelVfsPrivate::isContainer(const QString& fileName)
{
    QFile f(fileName);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray magic = f.read(4);
    return magic == "vfsb" || magic == "vfsx" || magic == "vfsp";
}

bool qelVfsPrivate::addPath(const QString& folder)
{
    if (!QFileInfo(folder).isDir())
        return false;
    // The watcher reports later changes only, so the scan below picks up what is already there.
    // Watching first means that a file arriving between the two steps is still reported.
    watcher.addPath(folder);
    scanPath(folder);
    return true;
}

void qelVfsPrivate::scanPath(QString path)
{
    // Unsorted: mount order within a folder is the order the folder lists.
    const QFileInfoList entries =
        QDir(path).entryInfoList({QStringLiteral("*.vfsb")}, QDir::Files, QDir::NoSort);
    for (const QFileInfo& info : entries) {
        const QString name = info.absoluteFilePath();
        // A change in the folder lists every container again; this skips the mounted ones and
        // avoids rereading a refused one whose size and time are the same.
        if (containers.contains(name) || unchangedSinceRefused(name))
            continue;
        addContainer(name);
    }
}

void qelVfsPrivate::retryContainer(const QString& fileName)
{
    if (m_refused.contains(fileName))
        addContainer(fileName);
}

// Returns false only when the file cannot be opened or has no container magic. A file already
// mounted and a damaged container both give true, so true does not prove that the content is
// available.
bool qelVfsPrivate::addContainer(const QString& fileName)
{
    if (containers.contains(fileName))
        return true;
    if (!isContainer(fileName)) {
        refuse(fileName);
        return false;
    }
    qel::refptr<qelVfsFile> container(new qelVfsFile(fileName));
    if (container->isDamaged()) {
        // Contributes nothing; kept aside so that a container still being
        // written is mounted once it is complete.
        refuse(fileName);
        return true;
    }
    // A mounted container needs no retry, so its watch ends here.
    if (m_refused.remove(fileName))
        watcher.removePath(fileName);
    containers.insert(fileName, container);
    index.merge(container);
    return true;
}

// Remembers size and time so that a later scan can tell whether the file has changed. A file that
// no longer exists is forgotten instead.
void qelVfsPrivate::refuse(const QString& fileName)
{
    const QFileInfo info(fileName);
    if (!info.exists()) {
        if (m_refused.remove(fileName))
            watcher.removePath(fileName);
        return;
    }
    Refused& r = m_refused[fileName];
    r.size = info.size();
    r.modified = info.lastModified();
    // Qt stops watching a file that was removed or replaced, so the path may have to be added
    // again.
    if (!watcher.files().contains(fileName))
        watcher.addPath(fileName);
}

bool qelVfsPrivate::unchangedSinceRefused(const QString& fileName) const
{
    const auto it = m_refused.constFind(fileName);
    if (it == m_refused.constEnd())
        return false;
    const QFileInfo info(fileName);
    return info.size() == it->size && info.lastModified() == it->modified;
}

IQelVfsFileProxy* qelVfsPrivate::createFileProxy(const QString& path) const
{
    const QString p = path.toLower();
    QString dirPart, name;
    // Without a "/" the whole path serves as both directory and name: "intro" looks for the file
    // "intro" in the directory "intro".
    splitPath(p, dirPart, name, p);
    const qelVfsIndex::DirPtr dir = index.findDir(dirPart);
    if (!dir)
        return nullptr;
    const qelVfsIndex::qelVfsIndexFile* f = dir->file(name);
    if (!f) {
        qDebug() << "Couldn't find file!" << p;
        return nullptr;
    }
    return new QelVfsFileProxy(f->container.get(), f->entry->offset, f->entry->size);
}

int qelVfsPrivate::fileType(const QString& path) const
{
    const QString p = path.toLower();
    QString dirPart, name;
    // Without a "/" the name is empty and the path itself must be a directory, so "ui" is found as
    // a directory or not at all. With "ui/skin" the directory "ui" is searched for "skin", child
    // directories before files.
    splitPath(p, dirPart, name, QString());
    const qelVfsIndex::DirPtr dir = index.findDir(dirPart);
    if (!dir)
        return qelVfs::Nothing;
    if (name.isEmpty() || dir->childDir(name))
        return qelVfs::Directory;
    return dir->file(name) ? qelVfs::File : qelVfs::Nothing;
}
