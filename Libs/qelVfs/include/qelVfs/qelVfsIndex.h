#pragma once
// The merged, case-insensitive tree of every mounted container.
//
// The tree is immutable once published. Mounting (on the file system's owner
// thread) builds a new tree that shares every directory it does not change
// with the old one, and publishes it with one atomic store; a lookup on any
// other thread works on the tree it loaded and never meets a half-built one.
// A directory stays valid for as long as someone holds its DirPtr.

#include "qelVfs/qelVfsFile.h"

#include <QDir>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class QAbstractFileEngineIterator;

class qelVfsIndex
{
public:
    /// One packed file as seen in the tree.
    struct qelVfsIndexFile
    {
        qel::refptr<qelVfsFile> container;
        const qelVfsFile::qelVfsFileEntry* entry = nullptr; // owned by container
        QString lowerName;
    };

    struct qelVfsIndexDir
    {
        QString name;       // as stored by the first container that brought it
        QString lowerName;  // the name compared by every lookup
        QString parentPath; // path of the parent inside the tree, ending in "/"; empty at top level
        std::vector<std::shared_ptr<const qelVfsIndexDir>> directories; // in order first seen
        std::vector<qelVfsIndexFile> files; // mount order; a name once per container

        const qelVfsIndexDir* childDir(const QString& lowerName) const;
        const qelVfsIndexFile* file(const QString& lowerName) const;
    };
    using DirPtr = std::shared_ptr<const qelVfsIndexDir>;

    class qelVfsFileDirIterator_private;

    qelVfsIndex();
    virtual ~qelVfsIndex();

    /// The current tree. Any thread.
    DirPtr root() const;

    /// Merges a container's root into a new tree and publishes it: matching
    /// directories become one (named as first seen), files are appended, so
    /// the container mounted first wins every lookup. Serialised internally.
    void merge(const qel::refptr<qelVfsFile>& container);

    /// The directory at path within the tree rooted at root: "" and "/" name
    /// the root, a trailing "/" is ignored, names match whatever their case;
    /// an empty component (a leading "/" before more, or "//") names nothing.
    static const qelVfsIndexDir* findDir(const qelVfsIndexDir& root, const QString& path);
    /// Same on the current tree; the result keeps its tree alive.
    DirPtr findDir(const QString& path) const;

    /// Names of the files of the directory at path, in order, repeats kept;
    /// empty when there is no such directory.
    QStringList fileNames(const QString& path) const;

    /// A Qt directory iterator over the directory at path (child directories
    /// first, then files), or null when there is none. The caller owns it.
    QAbstractFileEngineIterator* createIterator(const QString& path, QDir::Filters filters,
                                                const QStringList& nameFilters) const;

private:
    DirPtr m_root; // read and written only through std::atomic_load/atomic_store
    QMutex m_mergeMutex;
};
