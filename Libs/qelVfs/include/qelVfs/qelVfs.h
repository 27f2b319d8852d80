#pragma once
// The content file system: the containers of the mounted content folders
// presented as one read-only tree, looked up without regard to case.
//
// Created once at start-up and shared through qel::refptr with the Qt access
// layer (file-engine handler, network managers, replies, the QML factory).
// Mounting runs on the thread that created the object, where its folder
// watcher reports; lookups run on any thread. Nothing is ever unmounted.
// Every path argument is UTF-8.

#include "qelVfs/qelVfsFile.h"
#include "qelVfs/qelVfsIndex.h"

class qelVfsPrivate;

class qelVfs : public qel::refcounted
{
public:
    /// Results of fileType.
    enum Kind { Nothing = 0, Directory = 1, File = 2 };

    qelVfs();
    ~qelVfs() override;
    qelVfs(const qelVfs&) = delete;
    qelVfs& operator=(const qelVfs&) = delete;

    /// Mounts every "*.vfsb" of the folder and keeps watching it, so that
    /// containers added later are mounted after everything mounted before.
    /// False when the folder does not exist. Owner thread.
    bool addPath(const char* folder);
    /// Mounts one container. True when it is mounted (or was already, under
    /// exactly this name) and when its index was refused as damaged; false
    /// when the file is not a container. Owner thread.
    bool addContainer(const char* file);
    /// A proxy on the first file matching path, not yet open; null when
    /// there is none. The caller owns it. Any thread.
    IQelVfsFileProxy* createFileProxy(const char* path) const;
    /// Nothing, Directory or File. Any thread.
    int fileType(const char* path) const;
    const qelVfsIndex& index() const;

    bool addPath(const QString& folder) { return addPath(folder.toUtf8().constData()); }
    bool addContainer(const QString& file) { return addContainer(file.toUtf8().constData()); }
    IQelVfsFileProxy* createFileProxy(const QString& path) const
    {
        return createFileProxy(path.toUtf8().constData());
    }
    int fileType(const QString& path) const { return fileType(path.toUtf8().constData()); }

private:
    qelVfsPrivate* d;
};
