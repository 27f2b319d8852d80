#pragma once
// Serves every QFile, QFileInfo, QDir and QDirIterator whose name begins with
// "vfs:" or "/vfs:" from the content file system, for as long as the handler
// exists. Qt asks the handler on whatever thread opens a file.
//
// Qt's file-engine interface is internal to Qt (Qt5::CorePrivate): the object
// Qt registers is the private part, which passes Qt's questions to create().
// Users of this header need no Qt private header.

#include "qelVfs/qelVfs.h"

class QAbstractFileEngine;
class QString;
class qelVfsFileEngineHandlerPrivate;

class qelVfsFileEngineHandler
{
public:
    /// Registers with Qt; holds a reference on vfs until destroyed.
    explicit qelVfsFileEngineHandler(qelVfs* vfs);
    /// Unregisters from Qt.
    virtual ~qelVfsFileEngineHandler();
    qelVfsFileEngineHandler(const qelVfsFileEngineHandler&) = delete;
    qelVfsFileEngineHandler& operator=(const qelVfsFileEngineHandler&) = delete;

    /// A new engine for "vfs:..." and "/vfs:..." names (case-sensitive
    /// prefix), null for every other name so that Qt goes on to its own.
    virtual QAbstractFileEngine* create(const QString& fileName) const;

private:
    qelVfsFileEngineHandlerPrivate* d;
};
