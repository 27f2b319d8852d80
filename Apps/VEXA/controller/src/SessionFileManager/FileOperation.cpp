/*
 * Copies or moves one file through repeated process() calls: the first opens both ends, the next
 * carry one block each, and a last one finds nothing left to read and commits. True from process()
 * means only that the job ended, so the outcome is in m_failed. A move runs the same steps, then
 * removes the source.
 */
#include "SessionFileManager/FileOperation.h"

#include "qelBase/BoundedFile.h"

#include <QFileInfo>
#include <QtDebug>

namespace {
constexpr qint64 kStepBytes = 4096;
}

CopyFileOperation::CopyFileOperation(const QString& source, const QString& destination, QObject* parent)
    : FileOperation(parent), m_sourcePath(source), m_source(source),
      m_pending(destination, qel::ReplacingFile::Special::Replaced)
{
}

bool CopyFileOperation::cancel()
{
    discard();
    return true;
}

void CopyFileOperation::discard()
{
    m_destination.close();
    m_pending.abandon();
}

bool CopyFileOperation::fail()
{
    discard();
    m_failed = true;
    return true;
}

bool CopyFileOperation::openSource()
{
    if (m_source.isOpen())
        return true;
    // A failed open is not tried again, so size() and process() can both ask and the warning is
    // logged once.
    if (!m_failure.isEmpty())
        return false;
    if (qel::openForReading(m_source, QIODevice::ReadOnly, &m_failure))
        return true;
    qWarning().noquote() << "Session media file" << m_sourcePath << "is not copied:" << m_failure;
    return false;
}

bool CopyFileOperation::process()
{
    if (m_source.isOpen() && m_destination.isOpen()) {
        // A source of 10000 bytes takes five calls: the open, then 4096, 4096 and 1808 bytes, then
        // one where n is 0.
        const qint64 n = qMin(m_source.bytesAvailable(), kStepBytes);
        if (n <= 0) {
            // The whole source, else the copy is short (a source that shrank
            // or failed to read). A buffered write that the disk refuses
            // only shows up in the flush; the commit syncs what reached the
            // system.
            if (m_copied != m_source.size() || !m_destination.flush() ||
                m_destination.error() != QFileDevice::NoError)
                return fail();
            m_destination.close();
            if (!m_pending.commit())
                m_failed = true;
            return true;
        }
        char buffer[kStepBytes];
        const qint64 got = m_source.read(buffer, n);
        if (got <= 0 || m_destination.write(buffer, got) != got)
            return fail();
        m_copied += got;
        return false;
    }
    if (openSource() && m_pending.open()) {
        // With DontCloseHandle, closing m_destination leaves the descriptor open for m_pending,
        // which still needs it for the commit.
        if (m_destination.open(m_pending.handle(), QIODevice::WriteOnly, QFileDevice::DontCloseHandle))
            return false;
    }
    return fail();
}

QString CopyFileOperation::describe(const QString& verb) const
{
    const QString name = m_sourcePath.mid(m_sourcePath.lastIndexOf(QLatin1Char('/')) + 1);
    return QStringLiteral("%1 %2 to %3")
        .arg(verb, name, QFileInfo(QFile::decodeName(m_pending.destination())).absolutePath());
}

QString CopyFileOperation::description() const
{
    return describe(QStringLiteral("Copying"));
}

qint64 CopyFileOperation::size()
{
    // -1 means not measured yet; the first answer is kept, so bytesLeft() counts down from a fixed
    // total.
    if (m_size < 0)
        m_size = openSource() ? m_source.size() : 0;
    return m_size;
}

qint64 CopyFileOperation::bytesLeft()
{
    return size() - m_copied;
}

bool MoveFileOperation::process()
{
    if (!CopyFileOperation::process())
        return false;
    // A failed copy returns true as well, and removing the source then would lose the only whole
    // file.
    if (!m_failed) {
        m_source.close();
        if (!QFile::remove(m_sourcePath))
            m_failed = true;
    }
    return true;
}

QString MoveFileOperation::description() const
{
    return describe(QStringLiteral("Moving"));
}
