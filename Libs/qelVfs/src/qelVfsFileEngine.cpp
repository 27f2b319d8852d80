/*
 * Lets Qt's file classes read packed content. The handler gives Qt an engine for each content
 * name; the engine reduces that name to a path within the content and uses it for every later
 * question. Opening or sizing a file creates its proxy, which reading, seeking and closing then
 * share. Existence and type come from the file system's fileType(), and listings from its index.
 * Calls that would change a file do nothing.
 */
#include "qelVfsFileEngine.h"

#include "qelBase/BoundedFile.h"

#include <QDateTime>
#include <QDir>

namespace {

const QLatin1String Prefix("vfs:");
const QLatin1String RootedPrefix("/vfs:");
const QLatin1String CanonicalPrefix("vfs:/");

constexpr QAbstractFileEngine::FileFlags ReadPermissions =
    QAbstractFileEngine::ReadOwnerPerm | QAbstractFileEngine::ReadUserPerm
    | QAbstractFileEngine::ReadGroupPerm | QAbstractFileEngine::ReadOtherPerm;

} // namespace

qelVfsFileEngineHandler::qelVfsFileEngineHandler(qelVfs* vfs) : d(new qelVfsFileEngineHandlerPrivate(this, vfs)) {}

qelVfsFileEngineHandler::~qelVfsFileEngineHandler()
{
    delete d;
}

QAbstractFileEngine* qelVfsFileEngineHandler::create(const QString& fileName) const
{
    // Qt calls this for every file name it meets, on any thread and under its
    // handler lock: decide on the prefix alone and touch no file here.
    if (!d->vfs || !qel::isContentName(fileName))
        return nullptr;
    // An engine is returned even when the name matches nothing in the content; that shows only
    // later, in fileFlags() or open().
    return new qelVfsFileEngine(d->vfs, fileName);
}

//==============================================================================

qelVfsFileEngine::qelVfsFileEngine(const qel::refptr<qelVfs>& vfs, const QString& fileName) : m_vfs(vfs)
{
    setFileName(fileName);
}

qelVfsFileEngine::~qelVfsFileEngine() = default;

// "/vfs:/UI//Skin/../a.png" loses its prefix and leading slashes and is then cleaned to
// "UI/a.png". The leading slashes have to go because the index takes an empty component as naming
// nothing. "vfs:/" and "vfs:/." both become the empty path, which is the root.
QString qelVfsFileEngine::contentPath(const QString& fileName)
{
    QString path = fileName;
    if (path.startsWith(RootedPrefix))
        path.remove(0, RootedPrefix.size());
    else if (path.startsWith(Prefix))
        path.remove(0, Prefix.size());
    int slashes = 0;
    while (slashes < path.size() && path.at(slashes) == QLatin1Char('/'))
        ++slashes;
    path = QDir::cleanPath(path.mid(slashes));
    return path == QLatin1String(".") ? QString() : path;
}

void qelVfsFileEngine::setFileName(const QString& file)
{
    m_path = contentPath(file);
    // Splitting an empty path still gives one empty segment, so m_segments.last() is valid for the
    // root too.
    m_segments = m_path.split(QLatin1Char('/'));
}

bool qelVfsFileEngine::open(QIODevice::OpenMode openMode)
{
    // ReadWrite contains the WriteOnly bit, so it is refused as well.
    if (openMode & QIODevice::WriteOnly) {
        setError(QFile::OpenError, QStringLiteral("The content is read-only"));
        return false;
    }
    // size() may have created the proxy already; it is then reused instead of being looked up
    // again.
    if (!m_proxy)
        m_proxy.reset(m_vfs->createFileProxy(m_path));
    if (!m_proxy) {
        setError(QFile::OpenError, QStringLiteral("No such file in the content"));
        return false;
    }
    // The name was found in the index, but the proxy opens the container file anew, and that can
    // still fail, for example when the file has since been deleted.
    if (!m_proxy->open()) {
        setError(QFile::OpenError, QStringLiteral("The content container cannot be read"));
        return false;
    }
    return true;
}

bool qelVfsFileEngine::close()
{
    return m_proxy ? m_proxy->close() : false;
}

bool qelVfsFileEngine::flush()
{
    return false;
}

qint64 qelVfsFileEngine::size() const
{
    // Looked up before any open: the QML engine sizes a local file through
    // QFileInfo and refuses a size of 0 as an empty file.
    if (!m_proxy)
        m_proxy.reset(m_vfs->createFileProxy(m_path));
    return m_proxy ? m_proxy->size() : 0;
}

qint64 qelVfsFileEngine::pos() const
{
    // Position 0 is reported until a proxy exists.
    return m_proxy ? m_proxy->pos() : 0;
}

bool qelVfsFileEngine::seek(qint64 pos)
{
    return m_proxy ? m_proxy->seek(pos) : false;
}

bool qelVfsFileEngine::isSequential() const
{
    // Packed files have a known size and can be sought, so Qt may treat them as random access.
    return false;
}

bool qelVfsFileEngine::remove()
{
    return false;
}

bool qelVfsFileEngine::copy(const QString&)
{
    return false;
}

bool qelVfsFileEngine::rename(const QString&)
{
    return false;
}

bool qelVfsFileEngine::link(const QString&)
{
    return false;
}

bool qelVfsFileEngine::mkdir(const QString&, bool) const
{
    return false;
}

bool qelVfsFileEngine::rmdir(const QString&, bool) const
{
    return false;
}

bool qelVfsFileEngine::setSize(qint64)
{
    return false;
}

bool qelVfsFileEngine::caseSensitive() const
{
    return true;
}

bool qelVfsFileEngine::isRelativePath() const
{
    // Content names count as absolute, so Qt does not resolve them against the current directory.
    return false;
}

QStringList qelVfsFileEngine::entryList(QDir::Filters, const QStringList&) const
{
    // Qt lists directories through beginEntryList.
    return QStringList();
}

// The lookup runs only when type or existence is asked for. A missing path gets the read
// permissions but neither a type nor ExistsFlag, so callers must test ExistsFlag and not the
// permissions. The result is not cut down to the flags in type: asking for ExistsFlag alone on a
// directory also returns DirectoryType.
QAbstractFileEngine::FileFlags qelVfsFileEngine::fileFlags(FileFlags type) const
{
    FileFlags flags;
    if (type & (DirectoryType | FileType | ExistsFlag)) {
        const int kind = m_vfs->fileType(m_path);
        if (kind == qelVfs::Directory)
            flags |= DirectoryType;
        else if (kind == qelVfs::File)
            flags |= FileType;
        else
            return flags | ReadPermissions;
        if (type & ExistsFlag)
            return flags | ExistsFlag | ReadPermissions;
    }
    return flags | ReadPermissions;
}

bool qelVfsFileEngine::setPermissions(uint)
{
    return false;
}

// Names are rebuilt from the cleaned path, whatever spelling was opened. For "UI/Skin/a.png" the
// full name is "vfs:/UI/Skin/a.png", the base name "a.png" and the path name "vfs:/UI/Skin/".
QString qelVfsFileEngine::fileName(FileName file) const
{
    switch (file) {
    case DefaultName:
    case AbsoluteName:
    case CanonicalName:
        return CanonicalPrefix + m_path;
    case BaseName:
        return m_segments.last();
    case PathName:
    case AbsolutePathName:
    case CanonicalPathName: {
        QString result = CanonicalPrefix;
        // Stops before the last segment, so a top-level name such as "UI" has the path "vfs:/".
        for (int i = 0; i + 1 < m_segments.size(); ++i)
            result += m_segments[i] + QLatin1Char('/');
        return result;
    }
    default:
        return QString();
    }
}

uint qelVfsFileEngine::ownerId(FileOwner) const
{
    return 0;
}

QString qelVfsFileEngine::owner(FileOwner) const
{
    return QString();
}

bool qelVfsFileEngine::setFileTime(const QDateTime&, FileTime)
{
    return false;
}

QDateTime qelVfsFileEngine::fileTime(FileTime) const
{
    // An invalid date, meaning that no time is known for packed files.
    return QDateTime();
}

int qelVfsFileEngine::handle() const
{
    return 0;
}

QAbstractFileEngine::Iterator* qelVfsFileEngine::beginEntryList(QDir::Filters filters,
                                                               const QStringList& filterNames)
{
    // Null when m_path is not a directory; otherwise the iterator belongs to the caller.
    return m_vfs->index().createIterator(m_path, filters, filterNames);
}

qint64 qelVfsFileEngine::read(char* data, qint64 maxlen)
{
    // Reads on from the proxy's own position and returns 0 at the end of the packed file, as it
    // does when there is no proxy.
    return m_proxy ? m_proxy->read(data, maxlen) : 0;
}

qint64 qelVfsFileEngine::readLine(char*, qint64)
{
    return 0;
}

qint64 qelVfsFileEngine::write(const char*, qint64)
{
    return 0;
}

bool qelVfsFileEngine::extension(Extension, const ExtensionOption*, ExtensionReturn*)
{
    return false;
}

// With no extension offered, Qt assembles lines from read() and does not call readLine() above;
// mapping a packed file into memory is not available either.
bool qelVfsFileEngine::supportsExtension(Extension) const
{
    return false;
}
