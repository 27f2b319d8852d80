/*
 * Opens one container, reads its index into a directory tree and hands out proxies that each read
 * one packed file. The header is read before the index, because it decides whether a key is needed
 * to read the names. The content key is shared by the whole process under a mutex; a scrambled
 * container takes its copy on opening, so a later change of key affects only containers opened
 * after it. Each proxy opens the container file again for itself and so has its own position.
 */
#include "qelVfs/qelVfsFile.h"

#include "qelVfsContentKeyDefault.h"
#include "qelVfsIndexReader.h"

#include <QDebug>
#include <QMutex>
#include <QMutexLocker>
#include <QSettings>

namespace {

// A static inside a function is created on first use, so it is ready even when another static
// object asks for it during start-up.
QMutex& keyMutex()
{
    static QMutex mutex;
    return mutex;
}

// Hold keyMutex() while using the returned reference.
QByteArray& keyStorage()
{
    static QByteArray key = qelVfsFile::defaultContentKey();
    return key;
}

} // namespace

const char* const qelVfsFile::ContentKeySetting = "Content/Key";

QByteArray qelVfsFile::defaultContentKey()
{
    static const unsigned char bytes[] = {VARNEL_CONTENT_KEY_BYTES};
    static_assert(sizeof bytes == KeyLength, "the build-time content key must have 38 characters");
    return QByteArray(reinterpret_cast<const char*>(bytes), KeyLength);
}

// Returns by value: the copy is made while the lock is held, so the caller can use it freely
// afterwards.
QByteArray qelVfsFile::contentKey()
{
    QMutexLocker lock(&keyMutex());
    return keyStorage();
}

bool qelVfsFile::isValidKey(const QByteArray& key)
{
    if (key.size() != KeyLength)
        return false;
    for (char c : key) {
        if (c <= 0) // zero, or outside 7-bit ASCII
            return false;
    }
    return true;
}

bool qelVfsFile::setContentKey(const QByteArray& key)
{
    if (!isValidKey(key))
        return false;
    QMutexLocker lock(&keyMutex());
    keyStorage() = key;
    return true;
}

// A missing or invalid setting puts the built-in key back, replacing whatever key was set before.
void qelVfsFile::loadContentKey(const QSettings& settings)
{
    if (!settings.contains(QLatin1String(ContentKeySetting))) {
        setContentKey(defaultContentKey());
        return;
    }
    const QByteArray key = settings.value(QLatin1String(ContentKeySetting)).toString().toLatin1();
    if (!setContentKey(key)) {
        // The value itself is a secret: say what is wrong, never what it is.
        qWarning() << "qelVfsFile: the setting" << ContentKeySetting
                   << "is not 38 ASCII characters; the built-in content key is used";
        setContentKey(defaultContentKey());
    }
}

//==============================================================================

qelVfsFile::qelVfsFile(const QString& fileName) : m_fileName(fileName), m_file(fileName)
{
    if (!m_file.open(QIODevice::ReadOnly)) {
        m_damaged = true;
        qWarning().noquote() << Q_FUNC_INFO << "Cannot open vfsb! File" << m_fileName << "will not be used";
        return;
    }
    m_fileSize = m_file.size();
    readHeader();
    buildIndex();
}

qelVfsFile::~qelVfsFile() = default;

void qelVfsFile::readHeader()
{
    // Magic and two reserved 8-byte fields; only the magic means anything.
    const QByteArray header = m_file.read(qelVfsIndexReader::HeaderSize);
    // Only "vfsx" selects a key; m_key is not assigned for the other tags.
    m_scrambled = header.startsWith("vfsx");
    if (m_scrambled)
        m_key = contentKey();
}

void qelVfsFile::buildIndex()
{
    qelVfsIndexReader::DeviceSource source(m_file, m_fileSize);
    QString problem;
    if (qelVfsIndexReader::readIndex(source, qelVfsIndexReader::HeaderSize, m_key, m_root, &problem))
        return;
    m_damaged = true;
    qWarning().noquote() << Q_FUNC_INFO << QStringLiteral("Found corrupt vfsb, %1! File").arg(problem)
                         << m_fileName << "will not be used";
}

// Compares names exactly, upper and lower case included, unlike the merged index. An empty path
// does not mean the root here: it splits into one empty part, which must match a directory's name.
const qelVfsFile::qelVfsDirEntry* qelVfsFile::dirEntry(const QString& path) const
{
    qDebug() << Q_FUNC_INFO << path;
    const qelVfsDirEntry* dir = &m_root;
    for (const QString& part : path.split(QLatin1Char('/'))) {
        const qelVfsDirEntry* next = nullptr;
        for (const qelVfsDirEntry& sub : dir->subdirectories) {
            if (sub.name == part) {
                next = &sub;
                break;
            }
        }
        if (!next)
            return nullptr;
        dir = next;
    }
    return dir;
}

// Files are looked up inside directories only, so a path without "/" gives null. The caller owns
// the proxy.
IQelVfsFileProxy* qelVfsFile::createFileProxy(const QString& path) const
{
    qDebug() << Q_FUNC_INFO << path;
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return nullptr;
    const qelVfsDirEntry* dir = dirEntry(path.left(slash));
    if (!dir)
        return nullptr;
    const QString name = path.mid(slash + 1);
    for (const qelVfsFileEntry& f : dir->files) {
        if (f.name == name)
            return new QelVfsFileProxy(this, f.offset, f.size);
    }
    return nullptr;
}

//==============================================================================

IQelVfsFileProxy::IQelVfsFileProxy(const qelVfsFile* container, int32_t start, int32_t size)
    : m_start(start == -1 ? 0 : start), m_size(size == -1 ? 0 : size), m_container(container)
{
}

IQelVfsFileProxy::~IQelVfsFileProxy() = default;

bool IQelVfsFileProxy::open()
{
    // QFile needs to be closed before it gets a file name. Opening again also goes back to the
    // start of the packed file.
    if (m_file.isOpen())
        m_file.close();
    m_file.setFileName(m_container->fileName());
    if (!m_file.open(QIODevice::ReadOnly) || m_size < 0 || m_start < 0)
        return false;
    return m_file.seek(m_start);
}

bool IQelVfsFileProxy::close()
{
    m_file.close();
    return true;
}

qint64 IQelVfsFileProxy::pos() const
{
    // Positions are relative to the packed file: with m_start 1000 and the device at 1040 this
    // gives 40.
    return m_file.pos() - m_start;
}

bool IQelVfsFileProxy::seek(qint64 p)
{
    // p equal to m_size is allowed and means the end, where read() returns 0.
    if (p < 0 || p > m_size)
        return false;
    return m_file.seek(m_start + p);
}

QelVfsFileProxy::QelVfsFileProxy(const qelVfsFile* container, int32_t start, int32_t size)
    : IQelVfsFileProxy(container, start, size)
{
}

qint64 QelVfsFileProxy::read(char* data, qint64 maxlen)
{
    if (!m_file.isOpen())
        return -1;
    // Taken before the read moves the device, because descrambling needs the position of the first
    // byte read to find the matching key byte.
    const qint64 rel = pos();
    // Keeps the read inside this packed file: with size 100 and position 90, a request for 64
    // bytes gets 10, not the start of whatever follows in the container.
    const qint64 n = std::min(maxlen, m_size - rel);
    if (n <= 0)
        return 0;
    const qint64 r = m_file.read(data, n);
    if (r > 0 && m_container->isScrambled())
        qelVfsIndexReader::descramble(data, r, rel, m_container->key());
    return r;
}
