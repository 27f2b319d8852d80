/*
 * Stages a new file beside its destination under a random hidden name and swaps it in by rename.
 * reserve creates the empty work file, the caller fills it through path(), and commit renames it
 * over the destination; discard, which the destructor also runs, drops whatever is still pending.
 * With a journal folder set, a note holding the work file's path is written before that file and
 * removed after it is gone or renamed. removeLeftovers reads such notes back to clear what an
 * interrupted run left.
 */
#include "Files/PendingOutputFile.h"

#include "qelUtils/path.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QRandomGenerator>
#include <QtDebug>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/// Names tried before giving up on a folder that keeps answering "exists".
constexpr int kNameAttempts = 16;
// removeLeftovers checks this length too: a note whose tag has another length is deleted while its
// work file stays.
constexpr int kTagLength = 8;
const char kNoteSuffix[] = ".pending";
const char kWorkSuffix[] = ".part";

QString randomTag()
{
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    QString tag;
    // sizeof counts the terminating null, so 37 - 1 = 36 letters and bounded() gives an index from
    // 0 to 35.
    for (int i = 0; i < kTagLength; ++i)
        tag.append(QLatin1Char(kLetters[QRandomGenerator::global()->bounded(int(sizeof(kLetters) - 1))]));
    return tag;
}

QString workSuffix(const QString& tag)
{
    return QLatin1Char('.') + tag + QLatin1String(kWorkSuffix);
}

QMutex& journalMutex()
{
    static QMutex mutex;
    return mutex;
}

QString& journalFolder()
{
    static QString folder;
    return folder;
}

/// Creates `path` exclusively, holding `contents`; false when it exists or
/// cannot be written.
bool createExclusive(const QByteArray& path, const QByteArray& contents)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // A short write counts as a failure, since a cut-off path would name the wrong file.
    const bool written = ::write(fd, contents.constData(), size_t(contents.size())) == contents.size();
    ::close(fd);
    if (!written)
        ::unlink(path.constData());
    return written;
}

} // namespace

PendingOutputFile::PendingOutputFile(const QString& destination)
{
    // The name itself is replaced: a link there goes, its target is never
    // written through.
    m_destination = QFileInfo(destination).absoluteFilePath();
}

PendingOutputFile::~PendingOutputFile()
{
    discard();
}

bool PendingOutputFile::reserve()
{
    // A second reserve on the same object first drops the earlier work file and its note.
    discard();
    const QFileInfo target(m_destination);
    struct stat existing;
    // lstat does not follow links, so a symbolic link is not a regular file here and the new file
    // keeps its default permissions. `existing` may be read only when this is true.
    const bool replaces =
        ::lstat(QFile::encodeName(m_destination).constData(), &existing) == 0 && S_ISREG(existing.st_mode);
    const QString journal = PendingOutputFile::journal();
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const QString tag = randomTag();
        const QString name = qelUtils::path::fittedName(QStringLiteral("."), target.fileName(), workSuffix(tag));
        if (name.isEmpty())
            return false;
        const QString candidate = target.absolutePath() + QLatin1Char('/') + name;
        const QByteArray encoded = QFile::encodeName(candidate);
        // The note first: a work file never exists without one.
        QString note;
        if (!journal.isEmpty()) {
            note = journal + QLatin1Char('/') + tag + QLatin1String(kNoteSuffix);
            if (!createExclusive(QFile::encodeName(note), encoded))
                continue;
        }
        const int fd = ::open(encoded.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            // Saved first, because the unlink below may change errno.
            const int error = errno;
            if (!note.isEmpty())
                ::unlink(QFile::encodeName(note).constData());
            // A taken name is worth another tag; other errors, such as a missing folder, end the
            // attempts.
            if (error == EEXIST)
                continue;
            return false;
        }
        // The mode given to open is cut by the umask, fchmod's is not, so the old bits carry over
        // exactly.
        if (replaces)
            ::fchmod(fd, existing.st_mode & 07777);
        ::close(fd);
        m_work = candidate;
        m_note = note;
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
    m_work.clear();
    // The note goes after the rename: a kill in between leaves a note naming nothing, which
    // removeLeftovers simply deletes.
    if (!m_note.isEmpty())
        ::unlink(QFile::encodeName(m_note).constData());
    m_note.clear();
    return true;
}

void PendingOutputFile::discard()
{
    if (!m_work.isEmpty())
        ::unlink(QFile::encodeName(m_work).constData());
    if (!m_note.isEmpty())
        ::unlink(QFile::encodeName(m_note).constData());
    m_work.clear();
    m_note.clear();
}

void PendingOutputFile::setJournal(const QString& folder)
{
    if (!folder.isEmpty() && !QDir().mkpath(folder))
        qWarning().noquote() << "No folder for the notes of files being written at" << folder
                             << "; a write the program does not finish may leave its work file";
    QMutexLocker lock(&journalMutex());
    journalFolder() = folder;
}

QString PendingOutputFile::journal()
{
    QMutexLocker lock(&journalMutex());
    return journalFolder();
}

// A running write's note looks the same as a leftover one, so this must run before any reserve.
int PendingOutputFile::removeLeftovers()
{
    const QString folder = journal();
    if (folder.isEmpty())
        return 0;
    int removed = 0;
    const QDir notes(folder);
    const QString pattern = QStringLiteral("*") + QLatin1String(kNoteSuffix);
    for (const QString& noteName : notes.entryList({pattern}, QDir::Files | QDir::Hidden)) {
        const QString note = notes.filePath(noteName);
        // Cuts the 8 characters of ".pending": "k3x9m2qa.pending" gives the tag "k3x9m2qa".
        const QString tag = noteName.chopped(int(sizeof(kNoteSuffix)) - 1);
        QFile file(note);
        const QByteArray named = file.open(QIODevice::ReadOnly) ? file.read(64 * 1024) : QByteArray();
        file.close();
        const QString work = QFile::decodeName(named);
        const QString base = QFileInfo(work).fileName();
        struct stat status;
        // Only a plain file with the work file's form and this note's tag.
        if (tag.size() == kTagLength && QFileInfo(work).isAbsolute() && base.startsWith(QLatin1Char('.')) &&
            base.endsWith(workSuffix(tag)) && ::lstat(named.constData(), &status) == 0 && S_ISREG(status.st_mode) &&
            ::unlink(named.constData()) == 0) {
            qInfo().noquote() << "Removed" << work << ", left by a write the program did not finish";
            ++removed;
        }
        ::unlink(QFile::encodeName(note).constData());
    }
    return removed;
}
