/*
 * Reserves a hidden, randomly named sibling of the destination for a writer to fill, then renames
 * it over the destination or unlinks it. A non-empty m_work is the sign that a work file is owned:
 * reserve sets it, commit and discard clear it. The destructor relies on this to leave a committed
 * file alone.
 */
#include "gui/PendingOutputFile.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/// Names tried before giving up on a folder that keeps answering "exists".
constexpr int kNameAttempts = 16;

QString randomTag()
{
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    QString tag;
    for (int i = 0; i < 8; ++i)
        tag.append(QLatin1Char(kLetters[QRandomGenerator::global()->bounded(int(sizeof(kLetters) - 1))]));
    return tag;
}

} // namespace

PendingOutputFile::PendingOutputFile(const QString& destination)
{
    const QFileInfo info(destination);
    // Through a link, the file it names is the one to replace.
    m_destination = info.exists() ? info.canonicalFilePath() : info.absoluteFilePath();
}

PendingOutputFile::~PendingOutputFile()
{
    discard();
}

bool PendingOutputFile::reserve()
{
    discard();
    const QFileInfo target(m_destination);
    struct stat existing;
    // existing is filled only when stat succeeds, so it may be read only where replaces is true.
    const bool replaces = ::stat(QFile::encodeName(m_destination).constData(), &existing) == 0;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const QString candidate =
            target.absolutePath() + QLatin1String("/.") + target.fileName() + QLatin1Char('.') + randomTag() +
            QLatin1String(".part");
        const QByteArray name = QFile::encodeName(candidate);
        // O_EXCL fails with EEXIST on a taken name, which costs one attempt; any other error ends
        // the search.
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        // The umask cuts open's mode but not fchmod's: under 022, 0664 would otherwise become
        // 0644.
        if (replaces)
            ::fchmod(fd, existing.st_mode & 07777);
        ::close(fd);
        m_work = candidate;
        return true;
    }
    return false;
}

bool PendingOutputFile::commit()
{
    if (m_work.isEmpty())
        return false;
    const bool moved =
        ::rename(QFile::encodeName(m_work).constData(), QFile::encodeName(m_destination).constData()) == 0;
    if (!moved) {
        discard();
        return false;
    }
    // Left set, the name would be unlinked by the next discard.
    m_work.clear();
    return true;
}

void PendingOutputFile::discard()
{
    if (m_work.isEmpty())
        return;
    ::unlink(QFile::encodeName(m_work).constData());
    m_work.clear();
}
