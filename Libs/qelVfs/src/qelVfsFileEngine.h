#pragma once
// The file engine and directory iterator behind qelVfsFileEngineHandler.
// Each engine and iterator is used on the thread that created it.

#include "qelVfs/qelVfsFileEngineHandler.h"
#include "qelVfs/qelVfsIndex.h"

// Qt's file-engine interface is internal to Qt (Qt5::CorePrivate); only the
// library's own sources see it.
#include <QtCore/private/qabstractfileengine_p.h>

#include <QStringList>

#include <memory>

/// What Qt registers: its constructor adds the handler to Qt's list and its
/// destructor removes it. Qt's questions go to the public object's create().
class qelVfsFileEngineHandlerPrivate : public QAbstractFileEngineHandler
{
public:
    qelVfsFileEngineHandlerPrivate(const qelVfsFileEngineHandler* owner, qelVfs* vfs) : owner(owner), vfs(vfs) {}
    QAbstractFileEngine* create(const QString& fileName) const override { return owner->create(fileName); }

    const qelVfsFileEngineHandler* const owner;
    const qel::refptr<qelVfs> vfs;
};

class qelVfsFileEngine : public QAbstractFileEngine
{
public:
    qelVfsFileEngine(const qel::refptr<qelVfs>& vfs, const QString& fileName);
    ~qelVfsFileEngine() override;

    /// The path inside the content for a "vfs:" name: the prefix "vfs:" or
    /// "/vfs:" and then every leading "/" removed, cleaned of "." and "..";
    /// so "vfs:UI/a.qml", "vfs:/UI/a.qml", "vfs://UI/a.qml" and
    /// "/vfs:/UI/a.qml" all give "UI/a.qml", and "vfs:/" the root "".
    static QString contentPath(const QString& fileName);

    bool open(QIODevice::OpenMode openMode) override;
    bool close() override;
    bool flush() override;
    qint64 size() const override;
    qint64 pos() const override;
    bool seek(qint64 pos) override;
    bool isSequential() const override;
    bool remove() override;
    bool copy(const QString& newName) override;
    bool rename(const QString& newName) override;
    bool link(const QString& newName) override;
    bool mkdir(const QString& dirName, bool createParentDirectories) const override;
    bool rmdir(const QString& dirName, bool recurseParentDirectories) const override;
    bool setSize(qint64 size) override;
    bool caseSensitive() const override;
    bool isRelativePath() const override;
    QStringList entryList(QDir::Filters filters, const QStringList& filterNames) const override;
    FileFlags fileFlags(FileFlags type = FileInfoAll) const override;
    bool setPermissions(uint perms) override;
    QString fileName(FileName file = DefaultName) const override;
    uint ownerId(FileOwner) const override;
    QString owner(FileOwner) const override;
    bool setFileTime(const QDateTime& newDate, FileTime time) override;
    QDateTime fileTime(FileTime time) const override;
    void setFileName(const QString& file) override;
    int handle() const override;
    Iterator* beginEntryList(QDir::Filters filters, const QStringList& filterNames) override;
    qint64 read(char* data, qint64 maxlen) override;
    qint64 readLine(char* data, qint64 maxlen) override;
    qint64 write(const char* data, qint64 len) override;
    bool extension(Extension extension, const ExtensionOption* option = nullptr,
                   ExtensionReturn* output = nullptr) override;
    bool supportsExtension(Extension extension) const override;

private:
    qel::refptr<qelVfs> m_vfs;
    mutable std::unique_ptr<IQelVfsFileProxy> m_proxy; // from the first successful lookup on
    QString m_path;
    QStringList m_segments;
};

/// Base of the content's directory iterators.
class qelVfsFileDirIterator : public QAbstractFileEngineIterator
{
public:
    using QAbstractFileEngineIterator::QAbstractFileEngineIterator;
};

/// Lists one directory of a tree snapshot, which it keeps alive: child
/// directories first in tree order, then files in mount order.
class qelVfsIndex::qelVfsFileDirIterator_private : public qelVfsFileDirIterator
{
public:
    qelVfsFileDirIterator_private(qelVfsIndex::DirPtr dir, QDir::Filters filters,
                                  const QStringList& nameFilters);

    QString next() override;
    bool hasNext() const override;
    QString currentFileName() const override;

private:
    qelVfsIndex::DirPtr m_dir;
    int m_index = -1;
    QString m_current;
};
