#pragma once
// Serves every QFile, QFileInfo, QDir and QDirIterator whose name begins with
// "vfs:" or "/vfs:" from the content file system, for as long as the handler
// exists. Qt asks the handler on whatever thread opens a file.

#include "qelVfs/qelVfs.h"

// Qt's file-engine interface is internal to Qt (Qt5::CorePrivate).
#include <QtCore/private/qabstractfileengine_p.h>

class qelVfsFileEngineHandlerPrivate;

class qelVfsFileEngineHandler : public QAbstractFileEngineHandler
{
public:
    /// Registers with Qt; holds a reference on vfs until destroyed.
    explicit qelVfsFileEngineHandler(qelVfs* vfs);
    ~qelVfsFileEngineHandler() override;
    qelVfsFileEngineHandler(const qelVfsFileEngineHandler&) = delete;
    qelVfsFileEngineHandler& operator=(const qelVfsFileEngineHandler&) = delete;

    /// A new engine for "vfs:..." and "/vfs:..." names (case-sensitive
    /// prefix), null for every other name so that Qt goes on to its own.
    QAbstractFileEngine* create(const QString& fileName) const override;

private:
    qelVfsFileEngineHandlerPrivate* d;
};
