#include "qelBase/NewFile.h"

#include "qelBase/BoundedFile.h"

#include <QDir>
#include <QFile>
#include <QtDebug>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

QEL_PAUSE_HOOK_DEFINE(qel::ReplacingFilePausePoint);
QEL_PAUSE_HOOK_DEFINE(qel::NewFolderPausePoint);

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
/// A NewFolder's note: a ReplacingFile's clean-up never reads it.
const char kFolderNoteSuffix[] = ".pending-folder";
const char kWorkSuffix[] = ".part";
/// The deepest and the most entries a work folder's walk takes: a package
/// holds its song and two folders of media, some thousands of files.
constexpr int kMaxTreeDepth = 16;
constexpr int kMaxTreeEntries = 1 << 20;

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

/// Whether a note reaches the disk before what it names is made.
enum class NoteSync { No, Yes };

/// `folder` as an absolute path (taken from the working folder when
/// relative); empty with errno set when the working folder is unknown.
QByteArray absoluteFolder(const QByteArray& folder)
{
    if (folder.startsWith('/'))
        return folder;
    char here[PATH_MAX];
    if (!::getcwd(here, sizeof here))
        return QByteArray();
    return QByteArray(here) + '/' + folder;
}

/// Makes a work entry for `name` in the folder `folderPath` (absolute) by
/// `make`, which answers a descriptor, 0 for an entry that has none, or -1
/// with errno set. The note naming it, with `noteSuffix`, comes first, in
/// the journal (when there is one that takes it). Tags are tried until one
/// is free both as a note and as a name. Answers what `make` answered (-1
/// with errno set when nothing was made), the work name and the note in
/// `work` and `note`.
int makeNoted(const QByteArray& folderPath, const QByteArray& name, const char* noteSuffix, NoteSync sync,
              const std::function<int(const QByteArray& work)>& make, QByteArray* work, QByteArray* note)
{
    const QString journal = ReplacingFile::journal();
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const QByteArray tag = randomTag();
        const QByteArray candidate = workName(name, tag);
        // The note first: a work entry never exists without one, unless the
        // journal takes none (a folder gone, a full disk), which costs only
        // the clean-up after a kill, never the write.
        QByteArray noted;
        if (!journal.isEmpty()) {
            noted = QFile::encodeName(journal) + '/' + tag + noteSuffix;
            if (!createNewFileHolding(noted, folderPath + '/' + candidate, sync == NoteSync::Yes)) {
                if (errno == EEXIST)
                    continue;
                noted.clear();
            }
            // The note's entry in the journal reaches the disk with it.
            if (!noted.isEmpty() && sync == NoteSync::Yes) {
                const int folder = ::open(QFile::encodeName(journal).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (folder >= 0) {
                    ::fsync(folder);
                    ::close(folder);
                }
            }
        }
        const int made = make(candidate);
        if (made < 0) {
            const int error = errno;
            if (!noted.isEmpty())
                ::unlink(noted.constData());
            if (error == EEXIST)
                continue;
            errno = error;
            return -1;
        }
        *work = candidate;
        *note = noted;
        return made;
    }
    errno = EEXIST;
    return -1;
}

/// The entries of the folder `fd` but "." and "..", in `names`; false with
/// errno set when it cannot be read, or holds more than `budget`.
bool listFolder(int fd, int budget, std::vector<QByteArray>* names)
{
    const int listed = ::dup(fd);
    DIR* dir = listed < 0 ? nullptr : ::fdopendir(listed);
    if (!dir) {
        if (listed >= 0)
            ::close(listed);
        return false;
    }
    bool whole = true;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            whole = errno == 0;
            break;
        }
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        if (qint64(names->size()) >= budget) {
            errno = E2BIG;
            whole = false;
            break;
        }
        names->push_back(name);
    }
    const int error = errno;
    ::closedir(dir);
    errno = error;
    return whole;
}

/// Syncs every file and folder below the folder `fd`, then the folder
/// itself; links and other entries are passed by, never followed. Counts
/// the entries against `budget`. False with errno set when a file could
/// not be synced or the tree passes the bounds; a folder the file system
/// refuses to sync is no failure.
bool syncTree(int fd, int depth, int* budget)
{
    std::vector<QByteArray> names;
    if (!listFolder(fd, *budget, &names))
        return false;
    *budget -= int(names.size());
    for (const QByteArray& name : names) {
        struct stat status;
        if (::fstatat(fd, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode))
            continue;
        const bool folder = S_ISDIR(status.st_mode);
        if (folder && depth >= kMaxTreeDepth) {
            errno = E2BIG;
            return false;
        }
        // Without waiting, should a FIFO have taken the file's place.
        const int child = ::openat(fd, name.constData(),
                                   O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (folder ? O_DIRECTORY : 0));
        if (child < 0)
            return false;
        const bool synced = folder ? syncTree(child, depth + 1, budget) : ::fsync(child) == 0;
        const int error = errno;
        ::close(child);
        if (!synced) {
            errno = error;
            return false;
        }
    }
    ::fsync(fd);
    return true;
}

/// Removes the entry `name` of the folder `fd` as itself: a file, a link or
/// a device is unlinked (a link's target untouched), a folder emptied the
/// same way first. Counts the entries against `budget`; false with errno
/// set when something stays (the bounds passed among the reasons).
bool removeEntry(int fd, const QByteArray& name, int depth, int* budget)
{
    if (--*budget < 0) {
        errno = E2BIG;
        return false;
    }
    if (::unlinkat(fd, name.constData(), 0) == 0 || errno == ENOENT)
        return true;
    // EISDIR: a folder (EPERM on some systems).
    if ((errno != EISDIR && errno != EPERM) || depth >= kMaxTreeDepth)
        return false;
    // Opened without following a link: one put in the folder's place since
    // is refused, never emptied.
    const int folder = ::openat(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return false;
    // Listed before anything goes: a folder read while its entries go may
    // skip some.
    std::vector<QByteArray> names;
    bool removed = listFolder(folder, *budget, &names);
    for (size_t i = 0; removed && i < names.size(); ++i)
        removed = removeEntry(folder, names[i], depth + 1, budget);
    const int error = errno;
    ::close(folder);
    if (!removed) {
        errno = error;
        return false;
    }
    return ::unlinkat(fd, name.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

/// Removes the note `note` names, when any, and closes the folder `folder`
/// holds open; both are empty then.
void dropNoteAndFolder(QByteArray* note, int* folder)
{
    if (!note->isEmpty())
        ::unlink(note->constData());
    note->clear();
    if (*folder >= 0)
        ::close(*folder);
    *folder = -1;
}

/// Removes what the journal's notes ending in `suffix` name, each by
/// `removeNamed` (given the path the note holds, of the work form with the
/// note's tag; true when it removed it), and the notes; the number removed.
int removeNoted(const char* suffix, const std::function<bool(const QByteArray& named)>& removeNamed)
{
    const QString folder = ReplacingFile::journal();
    if (folder.isEmpty())
        return 0;
    int removed = 0;
    const QDir notes(folder);
    const QString pattern = QStringLiteral("*") + QLatin1String(suffix);
    for (const QString& noteName : notes.entryList({pattern}, QDir::Files | QDir::Hidden)) {
        const QString note = notes.filePath(noteName);
        const QByteArray tag = QFile::encodeName(noteName.chopped(int(std::strlen(suffix))));
        QByteArray named;
        readRegularFile(note, kMaxNoteBytes, &named, nullptr);
        const QByteArray base = named.mid(named.lastIndexOf('/') + 1);
        if (tag.size() == kTagLength && named.startsWith('/') && base.startsWith('.') &&
            base.endsWith(workSuffix(tag)) && removeNamed(named)) {
            qInfo().noquote() << "Removed" << QFile::decodeName(named) + ", left by a write the program did not finish";
            ++removed;
        }
        ::unlink(QFile::encodeName(note).constData());
    }
    return removed;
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

bool createNewFileHolding(const QByteArray& path, const QByteArray& contents, bool synced)
{
    const int fd = createNewFile(path.constData());
    if (fd < 0)
        return false;
    bool written = ::write(fd, contents.constData(), size_t(contents.size())) == contents.size();
    if (written && synced)
        written = ::fsync(fd) == 0;
    const int error = written ? 0 : (errno ? errno : EIO);
    ::close(fd);
    if (!written)
        ::unlink(path.constData());
    errno = error;
    return written;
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
    m_folderPath = absoluteFolder(folder);
    if (m_folderPath.isEmpty())
        return false;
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
    const bool replacesFile = exists && S_ISREG(named.st_mode);
    const int fd = makeNoted(m_folderPath, m_name, kNoteSuffix, NoteSync::No,
                             [this, replacesFile, &named](const QByteArray& work) {
                                 int made;
                                 do
                                     made = ::openat(m_folder, work.constData(), kCreateFlags, 0666);
                                 while (made < 0 && errno == EINTR);
                                 if (made >= 0 && replacesFile)
                                     ::fchmod(made, named.st_mode & 07777);
                                 return made;
                             },
                             &m_work, &m_note);
    if (fd < 0) {
        const int error = errno;
        release();
        errno = error;
        return false;
    }
    m_fd = fd;
    return true;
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
    dropNoteAndFolder(&m_note, &m_folder);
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
    // Only a plain file.
    return removeNoted(kNoteSuffix, [](const QByteArray& named) {
        struct stat status;
        return ::lstat(named.constData(), &status) == 0 && S_ISREG(status.st_mode) && ::unlink(named.constData()) == 0;
    });
}

// -- NewFolder -------------------------------------------------------------------

NewFolder::NewFolder(const QByteArray& parent, const QByteArray& name) : m_parentPath(parent), m_name(name) {}

NewFolder::~NewFolder()
{
    abandon();
}

bool NewFolder::create()
{
    abandon();
    if (m_name.isEmpty() || m_name == "." || m_name == ".." || m_name.contains('/')) {
        errno = EINVAL;
        return false;
    }
    // A name it could never take: the work name would be cut to fit.
    if (m_name.size() > kMaxNameBytes) {
        errno = ENAMETOOLONG;
        return false;
    }
    m_parentAbsolute = absoluteFolder(m_parentPath.isEmpty() ? QByteArray(".") : m_parentPath);
    if (m_parentAbsolute.isEmpty())
        return false;
    do
        m_parent = ::open(m_parentAbsolute.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (m_parent < 0 && errno == EINTR);
    if (m_parent < 0)
        return false;
    // The note is on the disk before the folder is made: a folder that
    // outlives a crash is named by one.
    const int made = makeNoted(m_parentAbsolute, m_name, kFolderNoteSuffix, NoteSync::Yes,
                               [this](const QByteArray& work) {
                                   PauseHook<NewFolderPausePoint>::pass(NewFolderPausePoint::Noted, this);
                                   return ::mkdirat(m_parent, work.constData(), 0777);
                               },
                               &m_work, &m_note);
    if (made < 0) {
        const int error = errno;
        release();
        errno = error;
        return false;
    }
    return true;
}

QByteArray NewFolder::workPath() const
{
    if (m_work.isEmpty())
        return QByteArray();
    return (m_parentAbsolute.endsWith('/') ? m_parentAbsolute : m_parentAbsolute + '/') + m_work;
}

bool NewFolder::commit(const QByteArray& name)
{
    if (m_work.isEmpty()) {
        errno = EBADF;
        return false;
    }
    if (name.isEmpty() || name == "." || name == ".." || name.contains('/')) {
        errno = EINVAL;
        return false;
    }
    // Everything in it on the disk before it takes the name: after a crash
    // the name never holds a file of its full length with blocks that never
    // arrived, nor misses an entry.
    const int work = ::openat(m_parent, m_work.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (work < 0)
        return false;
    int budget = kMaxTreeEntries;
    const bool synced = syncTree(work, 0, &budget);
    const int error = errno;
    ::close(work);
    if (!synced) {
        errno = error;
        return false;
    }
    PauseHook<NewFolderPausePoint>::pass(NewFolderPausePoint::Synced, this);
    if (::renameat2(m_parent, m_work.constData(), m_parent, name.constData(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS)
            return false;
        // A file system that cannot refuse to replace: the name is looked at
        // first. What appears there in between stays too, unless it is an
        // empty folder (a rename replaces only that).
        struct stat taken;
        if (::fstatat(m_parent, name.constData(), &taken, AT_SYMLINK_NOFOLLOW) == 0) {
            errno = EEXIST;
            return false;
        }
        if (::renameat(m_parent, m_work.constData(), m_parent, name.constData()) != 0) {
            if (errno == ENOTEMPTY || errno == ENOTDIR)
                errno = EEXIST;
            return false;
        }
    }
    m_work.clear();
    // The rename on the disk before the note goes: a note may outlive its
    // folder's work name, never the other way round.
    ::fsync(m_parent);
    PauseHook<NewFolderPausePoint>::pass(NewFolderPausePoint::Named, this);
    release();
    return true;
}

void NewFolder::abandon()
{
    const int error = errno;
    if (!m_work.isEmpty() && m_parent >= 0) {
        int budget = kMaxTreeEntries;
        if (!removeEntry(m_parent, m_work, 0, &budget))
            qWarning().noquote() << "Could not remove" << QFile::decodeName(workPath()) + ":"
                                 << QString::fromLocal8Bit(std::strerror(errno));
    }
    m_work.clear();
    release();
    errno = error;
}

void NewFolder::keep()
{
    m_work.clear();
    release();
}

void NewFolder::release()
{
    dropNoteAndFolder(&m_note, &m_parent);
}

int NewFolder::removeLeftovers()
{
    return removeNoted(kFolderNoteSuffix, [](const QByteArray& named) {
        const int slash = named.lastIndexOf('/');
        const int parent = ::open(slash == 0 ? "/" : named.left(slash).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (parent < 0)
            return false;
        // Only a folder of this user's, not a link nor anything else.
        const QByteArray base = named.mid(slash + 1);
        struct stat status;
        bool removed = false;
        if (::fstatat(parent, base.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode) &&
            status.st_uid == ::geteuid()) {
            int budget = kMaxTreeEntries;
            removed = removeEntry(parent, base, 0, &budget);
            if (!removed)
                qWarning().noquote() << "Could not remove"
                                     << QFile::decodeName(named) + ", left by a write the program did not finish:"
                                     << QString::fromLocal8Bit(std::strerror(errno));
        }
        ::close(parent);
        return removed;
    });
}

} // namespace qel
