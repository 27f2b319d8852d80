#include "SessionFileManager/FileOperation.h"

#include <QFileInfo>

namespace {
constexpr qint64 kStepBytes = 4096;
}

CopyFileOperation::CopyFileOperation(const QString& source, const QString& destination, QObject* parent)
    : FileOperation(parent), m_source(source), m_pending(destination, qel::ReplacingFile::Special::Replaced)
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

bool CopyFileOperation::process()
{
    if (m_source.isOpen() && m_destination.isOpen()) {
        const qint64 n = qMin(m_source.bytesAvailable(), kStepBytes);
        if (n <= 0) {
            // The whole source, else the copy is short (a source that shrank
            // or failed to read). A buffered write that the disk refuses
            // only shows up in the flush; the commit syncs what reached the
            // system.
            if (qint64(m_copied) != m_source.size() || !m_destination.flush() ||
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
        m_copied += qint32(got);
        return false;
    }
    if ((m_source.isOpen() || m_source.open(QIODevice::ReadOnly)) && m_pending.open()) {
        if (m_destination.open(m_pending.handle(), QIODevice::WriteOnly, QFileDevice::DontCloseHandle))
            return false;
    }
    return fail();
}

QString CopyFileOperation::describe(const QString& verb) const
{
    const QString path = m_source.fileName();
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    return QStringLiteral("%1 %2 to %3")
        .arg(verb, name, QFileInfo(QFile::decodeName(m_pending.destination())).absolutePath());
}

QString CopyFileOperation::description() const
{
    return describe(QStringLiteral("Copying"));
}

qint32 CopyFileOperation::size()
{
    if (m_size < 0)
        m_size = (m_source.isOpen() || m_source.open(QIODevice::ReadOnly)) ? qint32(m_source.size()) : 0;
    return m_size;
}

qint32 CopyFileOperation::bytesLeft()
{
    return size() - m_copied;
}

bool MoveFileOperation::process()
{
    if (!CopyFileOperation::process())
        return false;
    if (!m_failed) {
        m_source.close();
        if (!m_source.remove())
            m_failed = true;
    }
    return true;
}

QString MoveFileOperation::description() const
{
    return describe(QStringLiteral("Moving"));
}
