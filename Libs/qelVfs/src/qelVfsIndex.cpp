/*
 * Keeps the merged directory tree of the containers as an immutable snapshot behind one shared
 * pointer. A merge builds a new root, copying only the directories it changes, and then swaps the
 * pointer atomically, so lookups and iterators carry on with the tree they loaded and take no
 * lock. Lookups walk the tree part by part with lower-cased names. A directory handed out, to an
 * iterator for example, keeps its whole snapshot alive.
 */
#include "qelVfs/qelVfsIndex.h"

#include "qelVfsFileEngine.h"

#include <QMutexLocker>

#include <algorithm>

namespace {

using Dir = qelVfsIndex::qelVfsIndexDir;

/// Returns a new directory: old (or a fresh one named name) with the
/// container's entry merged in. Only directories on the way to something new
/// are copied; the rest are shared with the old tree. childrenPath is the
/// parent path of this directory's children ("" for the root).
std::shared_ptr<Dir> mergeDir(const Dir* old, const QString& name, const QString& parentPath,
                              const QString& childrenPath, const qelVfsFile::qelVfsDirEntry& entry,
                              const qel::refptr<qelVfsFile>& container)
{
    // Copying a Dir copies its list of child pointers, not the children, so published directories
    // are never modified.
    auto dir = old ? std::make_shared<Dir>(*old) : std::make_shared<Dir>();
    if (!old) {
        dir->name = name;
        dir->lowerName = name.toLower();
        dir->parentPath = parentPath;
    }
    for (const qelVfsFile::qelVfsDirEntry& sub : entry.subdirectories) {
        const QString lower = sub.name.toLower();
        auto it = std::find_if(dir->directories.begin(), dir->directories.end(),
                               [&](const auto& child) { return child->lowerName == lower; });
        // The spelling already in the tree wins: merging "ui/Skin" into a tree that has "UI" gives
        // its children the path "UI/".
        const QString& childName = it == dir->directories.end() ? sub.name : (*it)->name;
        const QString grandChildrenPath = childrenPath + childName + QLatin1Char('/');
        if (it == dir->directories.end())
            dir->directories.push_back(mergeDir(nullptr, sub.name, childrenPath, grandChildrenPath, sub, container));
        else
            *it = mergeDir(it->get(), sub.name, childrenPath, grandChildrenPath, sub, container);
    }
    // Each record points at the container's own entry, so those entries must stay in place while
    // the tree uses them. Names already present are appended again; Dir::file() returns the first
    // match, so the container merged first wins.
    for (const qelVfsFile::qelVfsFileEntry& f : entry.files)
        dir->files.push_back({container, &f, f.name.toLower()});
    return dir;
}

} // namespace

// Expects a name that is already lower-cased; the same holds for file().
const Dir* Dir::childDir(const QString& lower) const
{
    for (const auto& child : directories) {
        if (child->lowerName == lower)
            return child.get();
    }
    return nullptr;
}

const qelVfsIndex::qelVfsIndexFile* Dir::file(const QString& lower) const
{
    for (const qelVfsIndexFile& f : files) {
        if (f.lowerName == lower)
            return &f;
    }
    return nullptr;
}

qelVfsIndex::qelVfsIndex() : m_root(std::make_shared<const Dir>()) {}

qelVfsIndex::~qelVfsIndex() = default;

qelVfsIndex::DirPtr qelVfsIndex::root() const
{
    return std::atomic_load(&m_root);
}

void qelVfsIndex::merge(const qel::refptr<qelVfsFile>& container)
{
    // Serialises writers only. Two merges starting from the same old root would otherwise each
    // publish a tree without the other's entries.
    QMutexLocker lock(&m_mergeMutex);
    const DirPtr old = root();
    DirPtr merged = mergeDir(old.get(), QString(), QString(), QString(), container->root(), container);
    std::atomic_store(&m_root, std::move(merged));
}

const Dir* qelVfsIndex::findDir(const Dir& root, const QString& path)
{
    if (path.isEmpty() || path == QLatin1String("/"))
        return &root;
    // One trailing "/" is dropped. Other empty parts are looked up as a directory named "", so
    // "UI//Skin" is normally not found.
    QStringRef rest(&path);
    if (rest.endsWith(QLatin1Char('/')))
        rest.chop(1);
    const Dir* dir = &root;
    for (const QStringRef& part : rest.split(QLatin1Char('/'))) {
        dir = dir->childDir(part.toString().toLower());
        if (!dir)
            return nullptr;
    }
    return dir;
}

qelVfsIndex::DirPtr qelVfsIndex::findDir(const QString& path) const
{
    const DirPtr tree = root();
    const Dir* dir = findDir(*tree, path);
    // The result points at dir but shares ownership of the root, so a later merge cannot free it
    // while the caller holds it.
    return dir ? DirPtr(tree, dir) : DirPtr();
}

QStringList qelVfsIndex::fileNames(const QString& path) const
{
    QStringList names;
    if (const DirPtr dir = findDir(path)) {
        for (const qelVfsIndexFile& f : dir->files)
            names.append(f.entry->name);
    }
    return names;
}

QAbstractFileEngineIterator* qelVfsIndex::createIterator(const QString& path, QDir::Filters filters,
                                                         const QStringList& nameFilters) const
{
    DirPtr dir = findDir(path);
    if (!dir)
        return nullptr;
    return new qelVfsFileDirIterator_private(std::move(dir), filters, nameFilters);
}

//==============================================================================

qelVfsIndex::qelVfsFileDirIterator_private::qelVfsFileDirIterator_private(
    qelVfsIndex::DirPtr dir, QDir::Filters filters, const QStringList& nameFilters)
    : qelVfsFileDirIterator(filters, nameFilters), m_dir(std::move(dir))
{
}

bool qelVfsIndex::qelVfsFileDirIterator_private::hasNext() const
{
    const size_t count = m_dir->directories.size() + m_dir->files.size();
    // m_index is the entry returned last and starts at -1, so m_index + 1 is the next position;
    // with 2 directories and 1 file the last valid index is 2.
    return static_cast<size_t>(m_index + 1) < count;
}

QString qelVfsIndex::qelVfsFileDirIterator_private::next()
{
    if (!hasNext())
        return QString();
    ++m_index;
    const size_t i = static_cast<size_t>(m_index);
    // parentPath already ends in "/" unless it is empty: "UI/" and "Skin" give
    // "vfs:/UI/Skin/a.qml", while the root gives "vfs:/a.qml".
    const QString dirPath = m_dir->parentPath + m_dir->name;
    if (i < m_dir->directories.size()) {
        m_current = m_dir->directories[i]->name;
    } else {
        m_current = m_dir->files[i - m_dir->directories.size()].entry->name;
    }
    return QStringLiteral("vfs:/") + (dirPath.isEmpty() ? m_current : dirPath + QLatin1Char('/') + m_current);
}

QString qelVfsIndex::qelVfsFileDirIterator_private::currentFileName() const
{
    return m_current;
}
