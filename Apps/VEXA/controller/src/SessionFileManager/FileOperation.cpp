#include "SessionFileManager/FileOperation.h"

#include <QFileInfo>

namespace {
constexpr qint64 kStepBytes = 4096;
}

CopyFileOperation::CopyFileOperation(const QString& source, const QString& destination, QObject* parent)
    : FileOperation(parent), m_source(source), m_destination(destination)
{
}

bool CopyFileOperation::cancel()
{
    if (m_destination.isOpen()) {
        m_destination.close();
        m_destination.remove();
    }
    return true;
}

bool CopyFileOperation::process()
{
    if (m_source.isOpen() && m_destination.isOpen()) {
        const qint64 n = qMin(m_source.bytesAvailable(), kStepBytes);
        if (n <= 0) {
            // Flush and close before calling the copy good: a buffered write
            // that the disk refuses only shows up here.
            const bool flushed = m_destination.flush();
            const qint64 written = m_destination.size();
            m_destination.close();
            if (!flushed || m_destination.error() != QFileDevice::NoError || written != m_source.size())
                m_failed = true;
            return true;
        }
        char buffer[kStepBytes];
        const qint64 got = m_source.read(buffer, n);
        if (got <= 0 || m_destination.write(buffer, got) != got) {
            m_failed = true;
            return true;
        }
        m_copied += qint32(got);
        return false;
    }
    if ((m_source.isOpen() || m_source.open(QIODevice::ReadOnly)) && m_destination.open(QIODevice::WriteOnly))
        return false;
    m_failed = true;
    return true;
}

QString CopyFileOperation::describe(const QString& verb) const
{
    const QString path = m_source.fileName();
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    return QStringLiteral("%1 %2 to %3").arg(verb, name, QFileInfo(m_destination.fileName()).absolutePath());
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
