#include "qelBase/NewFile.h"

#include "qelBase/BoundedFile.h"

#include <QDir>
#include <QFile>
#include <QtDebug>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

QEL_PAUSE_HOOK_DEFINE(qel::ReplacingFilePausePoint);

namespace qel {

namespace {

constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
/// Names tried beside the destination before giving up on a folder that
/// keeps answering "exists".
constexpr int kNameAttempts = 16;
constexpr int kTagLength = 8;
/// The longest file name a folder takes, in bytes (the usual Linux file
/// systems).
constexpr int kMaxNameBytes = 255;
/// A note names one path: far below this.
constexpr qint64 kMaxNoteBytes = 64 * 1024;
const char kNoteSuffix[] = ".pending";
const char kWorkSuffix[] = ".part";

QByteArray randomTag()
{
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> pick(0, int(sizeof(kLetters)) - 2);
    QByteArray tag;
    for (int i = 0; i < kTagLength; ++i)
        tag += kLetters[pick(generator)];
    return tag;
}

QByteArray workSuffix(const QByteArray& tag)
{
    return '.' + tag + kWorkSuffix;
}

/// "." + `name` + the suffix of `tag`, `name` cut short (never inside a
/// character of several bytes) so that the whole fits a folder.
QByteArray workName(const QByteArray& name, const QByteArray& tag)
{
    const QByteArray suffix = workSuffix(tag);
    int keep = std::min(int(name.size()), kMaxNameBytes - 1 - int(suffix.size()));
    // A byte 10xxxxxx continues the character before it.
    while (keep > 0 && keep < name.size() && (uchar(name[keep]) & 0xC0) == 0x80)
        --keep;
    return '.' + name.left(keep) + suffix;
}

std::mutex& journalMutex()
{
    static std::mutex mutex;
    return mutex;
}

QString& journalFolder()
{
    static QString folder;
    return folder;
}

/// Creates `path` exclusively, holding `contents`; false with errno set
/// when it exists (EEXIST) or cannot be written.
bool createNote(const QByteArray& path, const QByteArray& contents)
{
    const int fd = createNewFile(path.constData());
    if (fd < 0)
        return false;
    const bool written = ::write(fd, contents.constData(), size_t(contents.size())) == contents.size();
    const int error = written ? 0 : (errno ? errno : EIO);
    ::close(fd);
    if (!written)
        ::unlink(path.constData());
    errno = error;
    return written;
}

/// Opens the device or FIFO `name` in `folder` for writing as it is: never
/// through a link, without waiting for a FIFO's reader and without making it
/// the process's terminal. -1 with errno set; -2 when the name holds a
/// regular file by now (put there since it was looked at), which is then
/// not written in place.
int openInPlace(int folder, const char* name)
{
    int fd;
    do
        fd = ::openat(folder, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    struct stat opened;
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
        ::close(fd);
        return -2;
    }
    // Writes wait as on any file once it is open.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

} // namespace

bool nameTaken(const char* path)
{
    struct stat status;
    return path && ::lstat(path, &status) == 0;
}

bool nameTaken(const std::string& path)
{
    return nameTaken(path.c_str());
}

int createNewFile(const char* path)
{
    if (!path || !*path) {
        errno = ENOENT;
        return -1;
    }
    int fd;
    do
        fd = ::open(path, kCreateFlags, 0666);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int createInPlace(const char* path)
{
    if (!path) {
        errno = ENOENT;
        return -1;
    }
    ReplacingFile file{QByteArray(path)};
    return file.open() ? file.placeNow() : -1;
}

// -- ReplacingFile ---------------------------------------------------------------

ReplacingFile::ReplacingFile(const QByteArray& destination, Special special)
    : m_destination(destination), m_special(special)
{
}

ReplacingFile::ReplacingFile(const QString& destination, Special special)
    : m_destination(QFile::encodeName(destination)), m_special(special)
{
}

ReplacingFile::~ReplacingFile()
{
    abandon();
}

bool ReplacingFile::open()
{
    abandon();
    if (m_destination.isEmpty()) {
        errno = ENOENT;
        return false;
    }
    const int slash = m_destination.lastIndexOf('/');
    m_name = m_destination.mid(slash + 1);
    const QByteArray folder = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : m_destination.left(slash);
    if (m_name.isEmpty() || m_name == "." || m_name == "..") {
        errno = EISDIR;
        return false;
    }
    if (folder.startsWith('/')) {
        m_folderPath = folder;
    } else {
        char here[PATH_MAX];
        if (!::getcwd(here, sizeof here))
            return false;
        m_folderPath = QByteArray(here) + '/' + folder;
    }
    // The folder is held from here on: the rename happens in the very folder
    // the file is made in, whatever its path leads to meanwhile.
    do
        m_folder = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (m_folder < 0 && errno == EINTR);
    if (m_folder < 0) {
        release();
        return false;
    }
    struct stat named;
    const bool exists = ::fstatat(m_folder, m_name.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISDIR(named.st_mode)) {
        release();
        errno = EISDIR;
        return false;
    }
    // A file or a link is replaced; a device or a FIFO is written as it is
    // unless the writer asked otherwise.
    if (exists && !S_ISREG(named.st_mode) && !S_ISLNK(named.st_mode) && m_special == Special::WrittenInPlace) {
        const int fd = openInPlace(m_folder, m_name.constData());
        if (fd >= 0) {
            m_fd = fd;
            return true;
        }
        if (fd == -1) {
            const int error = errno;
            release();
            errno = error;
            return false;
        }
    }
    const QString journal = ReplacingFile::journal();
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const QByteArray tag = randomTag();
        const QByteArray work = workName(m_name, tag);
        // The note first: a work file never exists without one, unless the
        // journal takes none (a folder gone, a full disk), which costs only
        // the clean-up after a kill, never the write.
        QByteArray note;
        if (!journal.isEmpty()) {
            note = QFile::encodeName(journal) + '/' + tag + kNoteSuffix;
            if (!createNote(note, m_folderPath + '/' + work)) {
                if (errno == EEXIST)
                    continue;
                note.clear();
            }
        }
        int fd;
        do
            fd = ::openat(m_folder, work.constData(), kCreateFlags, 0666);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            const int error = errno;
            if (!note.isEmpty())
                ::unlink(note.constData());
            if (error == EEXIST)
                continue;
            release();
            errno = error;
            return false;
        }
        if (exists && S_ISREG(named.st_mode))
            ::fchmod(fd, named.st_mode & 07777);
        m_fd = fd;
        m_work = work;
        m_note = note;
        return true;
    }
    release();
    errno = EEXIST;
    return false;
}

QByteArray ReplacingFile::workPath() const
{
    if (m_work.isEmpty())
        return QByteArray();
    return (m_folderPath.endsWith('/') ? m_folderPath : m_folderPath + '/') + m_work;
}

bool ReplacingFile::commit()
{
    if (m_fd < 0) {
        errno = EBADF;
        return false;
    }
    const int fd = m_fd;
    m_fd = -1;
    if (m_work.isEmpty()) {
        // A device or a FIFO: what was written is there already.
        const bool closed = ::close(fd) == 0 || errno == EINTR;
        const int error = errno;
        release();
        errno = error;
        return closed;
    }
    // On the disk before it takes the name: after a crash the name holds the
    // old file or the whole new one, never a file of the new name's length
    // with blocks that never arrived.
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        abandon();
        return false;
    }
    // A network file system may refuse what was written only at the close.
    if (::close(fd) != 0 && errno != EINTR) {
        abandon();
        return false;
    }
    PauseHook<ReplacingFilePausePoint>::pass(ReplacingFilePausePoint::Synced, this);
    if (::renameat(m_folder, m_work.constData(), m_folder, m_name.constData()) != 0) {
        abandon();
        return false;
    }
    m_work.clear();
    // The rename itself on the disk; a folder that cannot be synced (some
    // file systems refuse) still holds the file.
    ::fsync(m_folder);
    release();
    return true;
}

void ReplacingFile::abandon()
{
    const int error = errno;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    if (!m_work.isEmpty() && m_folder >= 0)
        ::unlinkat(m_folder, m_work.constData(), 0);
    m_work.clear();
    release();
    errno = error;
}

int ReplacingFile::placeNow()
{
    if (m_fd < 0)
        return -1;
    if (!m_work.isEmpty() && ::renameat(m_folder, m_work.constData(), m_folder, m_name.constData()) != 0) {
        abandon();
        return -1;
    }
    const int fd = m_fd;
    m_fd = -1;
    m_work.clear();
    release();
    return fd;
}

void ReplacingFile::release()
{
    if (!m_note.isEmpty())
        ::unlink(m_note.constData());
    m_note.clear();
    if (m_folder >= 0)
        ::close(m_folder);
    m_folder = -1;
}

void ReplacingFile::setJournal(const QString& folder)
{
    if (!folder.isEmpty() && !QDir().mkpath(folder))
        qWarning().noquote() << "No folder for the notes of files being written at" << folder
                             << "; a write the program does not finish may leave its work file";
    const std::lock_guard<std::mutex> lock(journalMutex());
    journalFolder() = folder;
}

QString ReplacingFile::journal()
{
    const std::lock_guard<std::mutex> lock(journalMutex());
    return journalFolder();
}

int ReplacingFile::removeLeftovers()
{
    const QString folder = journal();
    if (folder.isEmpty())
        return 0;
    int removed = 0;
    const QDir notes(folder);
    const QString pattern = QStringLiteral("*") + QLatin1String(kNoteSuffix);
    for (const QString& noteName : notes.entryList({pattern}, QDir::Files | QDir::Hidden)) {
        const QString note = notes.filePath(noteName);
        const QByteArray tag = QFile::encodeName(noteName.chopped(int(sizeof(kNoteSuffix)) - 1));
        QByteArray named;
        readRegularFile(note, kMaxNoteBytes, &named, nullptr);
        const QByteArray base = named.mid(named.lastIndexOf('/') + 1);
        struct stat status;
        // Only a plain file with the work file's form and this note's tag.
        if (tag.size() == kTagLength && named.startsWith('/') && base.startsWith('.')
            && base.endsWith(workSuffix(tag)) && ::lstat(named.constData(), &status) == 0 && S_ISREG(status.st_mode)
            && ::unlink(named.constData()) == 0) {
            qInfo().noquote() << "Removed" << QFile::decodeName(named) << ", left by a write the program did not finish";
            ++removed;
        }
        ::unlink(QFile::encodeName(note).constData());
    }
    return removed;
}

} // namespace qel
