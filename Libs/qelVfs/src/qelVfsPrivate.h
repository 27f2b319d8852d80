#pragma once
// Mounting, watching and lookups behind qelVfs. Lives on the thread that
// created the file system; only the index is touched from other threads.

#include "qelVfs/qelVfs.h"

#include <QDateTime>
#include <QFileSystemWatcher>
#include <QMap>
#include <QObject>

class qelVfsPrivate : public QObject
{
    Q_OBJECT
public:
    qelVfsPrivate();
    ~qelVfsPrivate() override;

    /// True when the file's first four bytes are "vfsb", "vfsx" or "vfsp".
    static bool isContainer(const QString& fileName);

    bool addPath(const QString& folder);
    bool addContainer(const QString& fileName);
    IQelVfsFileProxy* createFileProxy(const QString& path) const;
    int fileType(const QString& path) const;

    // Destroyed in reverse order: watcher, containers, then the tree.
    qelVfsIndex index;
    QMap<QString, qel::refptr<qelVfsFile>> containers; // by absolute name as given
    QFileSystemWatcher watcher;

public slots:
    void scanPath(QString path);

private slots:
    void retryContainer(const QString& fileName);

private:
    /// A "*.vfsb" that could not be mounted yet: not (yet) a container, or
    /// its index refused. Seen again only once its size or time changes, and
    /// watched itself, since a folder reports a file's creation but not the
    /// writes that complete it.
    struct Refused
    {
        qint64 size = -1;
        QDateTime modified;
    };
    void refuse(const QString& fileName);
    bool unchangedSinceRefused(const QString& fileName) const;

    QMap<QString, Refused> m_refused;
};
