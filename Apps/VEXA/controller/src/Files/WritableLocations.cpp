#include "Files/WritableLocations.h"

#include "qelBase/BoundedFile.h"
#include "qelBase/NewFile.h"
#include "qelUtils/path.h"

#include <QDir>
#include <QFileInfo>
#include <QtDebug>

#include <algorithm>
#include <cerrno>

namespace {

/// Links followed from one name before it counts as a loop.
constexpr int kMaxLinks = 16;

/// The file a write of `path` would land in, with every symbolic link of its
/// folder and of the file itself followed (a link whose target does not
/// exist yet too: writing through it creates the target); empty when the
/// path is not an absolute local one or its folder does not exist.
QString resolvedTarget(const QString& path)
{
    if (path.isEmpty() || qel::isContentName(path) || QDir::isRelativePath(path))
        return QString();
    QFileInfo target(QDir::cleanPath(path));
    for (int links = 0; target.isSymLink(); ++links) {
        if (links == kMaxLinks)
            return QString();
        target = QFileInfo(QDir::cleanPath(target.symLinkTarget()));
    }
    if (target.exists())
        return target.isDir() ? QString() : target.canonicalFilePath();
    const QString folder = QFileInfo(target.absolutePath()).canonicalFilePath();
    if (folder.isEmpty() || target.fileName().isEmpty())
        return QString();
    return folder + QLatin1Char('/') + target.fileName();
}

} // namespace

void WritableLocations::addFolder(const QString& folder)
{
    // Content is read-only, and a relative name would follow the working
    // folder.
    if (folder.isEmpty() || qel::isContentName(folder) || QDir::isRelativePath(folder) || m_folders.contains(folder))
        return;
    m_folders.append(folder);
}

void WritableLocations::removeFolder(const QString& folder)
{
    m_folders.removeAll(folder);
}

void WritableLocations::approveFile(const QString& path)
{
    const QString target = resolvedTarget(path);
    if (!target.isEmpty() && !m_files.contains(target))
        m_files.append(target);
}

bool WritableLocations::permits(const QString& path) const
{
    const QString target = resolvedTarget(path);
    if (target.isEmpty())
        return false;
    return m_files.contains(target) || qelUtils::path::isInsideFolder(target, m_folders);
}

bool WritableLocations::writeFile(const QString& path, const QByteArray& contents, const QString& what) const
{
    const std::unique_ptr<FileWrite> write = beginWrite(path, contents, what);
    return write && write->run();
}

std::unique_ptr<WritableLocations::FileWrite> WritableLocations::beginWrite(const QString& path,
                                                                            const QByteArray& contents,
                                                                            const QString& what) const
{
    // The path is text any writer of the state tree can set.
    if (!permits(path)) {
        qWarning().noquote() << what << "not written:" << path << "lies outside the folders files may be written to";
        return nullptr;
    }
    std::unique_ptr<FileWrite> write(new FileWrite(this, path, contents, what));
    m_pause.pass(PausePoint::Begun);
    return write;
}

bool WritableLocations::FileWrite::run()
{
    const auto stopNow = [this] {
        m_stopped = m_stop.load(std::memory_order_relaxed);
        return m_stopped;
    };
    if (stopNow())
        return false;
    // A FIFO or a device under the name is replaced, as a file is.
    qel::ReplacingFile pending(m_path, qel::ReplacingFile::Special::Replaced);
    if (!pending.open()) {
        qWarning().noquote() << m_what << "not written:" << m_path << "(its folder takes no new file:"
                             << qel::errorText(errno) << ")";
        return false;
    }
    m_locations->m_pause.pass(PausePoint::Opened);
    // Unbuffered, a short write (a full disk) shows in write()'s answer:
    // through the buffer it would pass unnoticed, and a truncated file would
    // replace the old one.
    QFile file;
    bool written = file.open(pending.handle(), QIODevice::WriteOnly | QIODevice::Unbuffered,
                             QFileDevice::DontCloseHandle);
    for (qint64 at = 0; written && at < m_contents.size();) {
        // The work file goes with `pending` (abandoned): the name keeps what
        // it held.
        if (stopNow())
            return false;
        const qint64 piece = std::min(kPieceBytes, m_contents.size() - at);
        written = file.write(m_contents.constData() + at, piece) == piece;
        at += written ? piece : 0;
        m_written.store(at, std::memory_order_relaxed);
        if (written)
            m_locations->m_pause.pass(PausePoint::Piece);
    }
    const QString error = file.errorString();
    file.close();
    m_locations->m_pause.pass(PausePoint::Written);
    if (!written) {
        qWarning().noquote() << m_what << "not written:" << m_path << error;
        return false;
    }
    if (stopNow())
        return false;
    if (!pending.commit()) {
        qWarning().noquote() << m_what << "not written:" << m_path << qel::errorText(errno);
        return false;
    }
    return true;
}
