/*
 * Serves a multipart/form-data body as a read-only, seekable device made of three stretches: head
 * bytes in memory, the file on disk, and tail bytes in memory. addText and setFile grow the head,
 * setFile also puts a line end before the tail, and readData maps the device position onto one of
 * the stretches. Because size() sums the same three lengths, the parts must be complete before
 * reading starts, with setFile called last: a text part added after it would land between the file
 * part's head and the file's bytes.
 */
#include "qelSoundCloudMultipart.h"

#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cstring>

namespace {

QByteArray lineSafe(const QString& text)
{
    QString safe = text;
    safe.replace('\r', ' ').replace('\n', ' ');
    return safe.toUtf8();
}

// The inner quotes are replaced before the outer ones are added, so a"b comes out as "a%22b" with
// its delimiters intact.
QByteArray quotedSafe(const QString& text)
{
    return '"' + lineSafe(text).replace('"', "%22") + '"';
}

/// 32 random letters and digits (190 bits): no text or audio meets it by
/// chance.
QString randomBoundary()
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QString boundary = QStringLiteral("VarnelFormBoundary");
    QRandomGenerator* random = QRandomGenerator::system();
    // sizeof counts the closing NUL, so the bound is 63 - 1 = 62; bounded() excludes it, which
    // gives indexes 0 to 61.
    for (int i = 0; i < 32; ++i)
        boundary += QLatin1Char(alphabet[random->bounded(int(sizeof alphabet) - 1)]);
    return boundary;
}

} // namespace

qelSoundCloudMultipart::qelSoundCloudMultipart(QObject* parent) : QIODevice(parent), m_boundary(randomBoundary())
{
    m_tail = "--" + m_boundary.toLatin1() + "--\r\n";
}

void qelSoundCloudMultipart::addText(const QString& name, const QString& value)
{
    m_head += "--" + m_boundary.toLatin1() + "\r\n";
    m_head += "Content-Disposition: form-data; name=" + quotedSafe(name) + "\r\n\r\n";
    m_head += lineSafe(value) + "\r\n";
}

bool qelSoundCloudMultipart::setFile(const QString& name, const QString& path)
{
    m_file.setFileName(path);
    // A directory is turned down here, and a failure returns before head or tail change.
    if (!QFileInfo(path).isFile() || !m_file.open(QIODevice::ReadOnly))
        return false;
    // The length is fixed now, so bytes appended to the file later are not sent.
    m_fileSize = m_file.size();
    m_head += "--" + m_boundary.toLatin1() + "\r\n";
    m_head += "Content-Disposition: form-data; name=" + quotedSafe(name)
              + "; filename=" + quotedSafe(QFileInfo(path).fileName()) + "\r\n";
    m_head += "Content-Type: application/octet-stream\r\n";
    m_head += "Content-Transfer-Encoding: binary\r\n\r\n";
    m_tail.prepend("\r\n");
    return true;
}

QByteArray qelSoundCloudMultipart::contentType() const
{
    return "multipart/form-data; boundary=" + m_boundary.toLatin1();
}

bool qelSoundCloudMultipart::open(OpenMode mode)
{
    if ((mode & WriteOnly) != 0)
        return false;
    return QIODevice::open(ReadOnly | Unbuffered);
}

qint64 qelSoundCloudMultipart::size() const
{
    return m_head.size() + m_fileSize + m_tail.size();
}

qint64 qelSoundCloudMultipart::readData(char* data, qint64 maxSize)
{
    // pos() does not move until this call returns, hence the local copy.
    qint64 position = pos();
    qint64 done = 0;
    auto copy = [&](const QByteArray& bytes, qint64 offset) {
        const qint64 n = std::min<qint64>(maxSize - done, bytes.size() - offset);
        std::memcpy(data + done, bytes.constData() + offset, size_t(n));
        done += n;
        position += n;
    };
    while (done < maxSize && position < size()) {
        if (position < m_head.size()) {
            copy(m_head, position);
        } else if (position < m_head.size() + m_fileSize) {
            const qint64 offset = position - m_head.size();
            // The device can be rewound, so the file is positioned anew for each read.
            if (!m_file.seek(offset))
                return -1;
            const qint64 n = m_file.read(data + done, std::min(maxSize - done, m_fileSize - offset));
            // A file that shrank or failed under us ends the upload with an
            // error rather than a body shorter than announced.
            if (n <= 0)
                return -1;
            done += n;
            position += n;
        } else {
            copy(m_tail, position - m_head.size() - m_fileSize);
        }
    }
    return done;
}
