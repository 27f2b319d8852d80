#pragma once
// Opening and reading a file that is outside input: a song, every file a
// song names, a personality folder's documents, a learned mapping.
//
// Such a name may lead to anything: a FIFO (an open that waits for a writer
// for good), a device (/dev/zero reads without end), a socket, a folder. So
// a name is opened without waiting on what it names (O_NONBLOCK, O_NOCTTY,
// O_CLOEXEC), and only then looked at: the descriptor's own status decides,
// never a check of the name made before the open (a FIFO swapped in between
// would hold the open). What is kept is a regular file; everything else is
// refused, with a text that says what it is instead. The descriptor given
// back reads as any other (O_NONBLOCK cleared); readers that take a name
// rather than a descriptor (a C++ stream) reopen the very file through
// descriptorPath. How a name is found, links followed or not, stays with the
// caller (`flags`, O_NOFOLLOW for one). Names of the program's own packed
// content are no outside input: Qt's file engines serve them.
//
// Reading is bounded: only a regular file is read, never more than a bound,
// and a read that a signal interrupts goes on.
//
// Any thread: no state.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <string>

namespace qel {

/// Closes a descriptor when it goes.
class Descriptor
{
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor();
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }
    /// Gives the descriptor up: the caller closes it.
    int release();

private:
    int m_fd;
};

/// The system's text for errno value `error`.
QString errorText(int error);

/// "it is larger than `limit` bytes".
QString largerThan(qint64 limit);

/// Opens `path` (in the file system's encoding) for reading without waiting
/// on what it names, with `flags` added to the open's; the descriptor when it
/// is a regular file, else -1 with `error` (when given) set: "it is a FIFO",
/// "a device", "a socket", "a folder", or the system's text of the failed
/// open. The caller closes the descriptor.
int openRegularFile(const char* path, QString* error = nullptr, int flags = 0);
int openRegularFile(const QString& path, QString* error = nullptr, int flags = 0);
/// The same, with the refusal as UTF-8 text (for the engine's C++ callers).
int openRegularFile(const char* path, std::string* error, int flags = 0);

/// A name that opens the file open at `fd` itself, whatever happened to
/// the name it was opened by since ("/proc/self/fd/<fd>").
std::string descriptorPath(int fd);

/// Reads the file open at `fd` into `bytes` when it is a regular file; false
/// with `error` set (and `bytes` empty) when it is not or cannot be read.
///
/// With `longer`: its first `limit` bytes by its size when checked (a file
/// that shrank since gives what is left), and whether it held more.
/// Without: a file larger than `limit` is refused whole, unread; one that
/// grew past it since it was checked is read to one byte past it and
/// refused then.
bool readOpenedRegularFile(int fd, qint64 limit, QByteArray* bytes, QString* error, bool* longer = nullptr);

/// Whether `path` names a file of the program's own packed content
/// ("vfs:..." or "/vfs:..."): Qt's file engines serve those, not the system,
/// and only Qt's file classes open them.
bool isContentName(const QString& path);

/// Opens `file` by its name for reading with `mode`: a content name through
/// Qt's file engines, any other as openRegularFile opens it (with `flags`),
/// the QFile then reading that descriptor. False with `error` (when given)
/// set when not: what the name leads to instead, or why the open failed.
bool openForReading(QFile& file, QIODevice::OpenMode mode, QString* error, int flags = 0);

/// Reads `file`, opened by openForReading, whole from its start (again
/// after an earlier read), as readOpenedRegularFile does: refused when
/// larger than `limit`.
bool readOpenedFile(QFile& file, qint64 limit, QByteArray* bytes, QString* error);

/// openForReading and readOpenedFile in one: the whole regular file
/// at `path`, refused when larger than `limit`. A content name is read
/// through Qt, with the same bound.
bool readRegularFile(const QString& path, qint64 limit, QByteArray* bytes, QString* error, int flags = 0);

/// Whether readRegularFile would read `path`, without reading it: it opens
/// as a regular file (or a content file) of at most `limit` bytes. False
/// with `error` set when not.
bool canReadRegularFile(const QString& path, qint64 limit, QString* error);

} // namespace qel
