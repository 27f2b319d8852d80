#pragma once
// Opening and reading a file that is outside input: a song, every file a
// song names, a personality folder's documents, a learned mapping.
//
// Such a name may lead to anything: a FIFO (an open that waits for a writer
// for good), a device (whose driver's open acts: a watchdog arms, a serial
// port resets the board on it, a terminal master makes a new terminal), a
// socket, a folder. So what a name leads to is found without opening it
// (O_PATH: no driver's, FIFO's or socket's open runs) and judged by that
// descriptor's status; only a regular file is then opened for reading, and
// through the descriptor that found it, never by the name again (a FIFO
// swapped in between is never opened):
//   - through the process's own view of its descriptors (/proc/self/fd);
//   - where /proc is not mounted, by the file's handle when the process may
//     (open_by_handle_at: the very file, on the same mount);
//   - else by the name once more, the last link resolved, with O_NOFOLLOW,
//     O_NONBLOCK and O_NOCTTY, and kept only when it is the very file found
//     (device and inode). Only there is a window: a device or a FIFO put in
//     the name's place between the finding and this open has its open run
//     (without waiting) before it is refused.
// Everything but a regular file is refused, with a text that says what it
// is instead. The descriptor given back reads as any other. How a name is
// found, links followed or not, stays with the caller (`flags`, O_NOFOLLOW
// for one), and so does where: a name may be taken in a folder the caller
// holds open (openRegularFileAt), so that nothing on its way is named
// again. Names of the program's own packed content are no outside input:
// Qt's file engines serve them.
//
// Reading is bounded: only a regular file is read, never more than a bound,
// and a read that a signal interrupts goes on. Readers that want a C++
// stream read the descriptor through DescriptorStreamBuffer.
//
// Any thread: no state.

#include "qelBase/PausePoint.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdint>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

namespace qel {

/// Where tests may hold a thread inside the opener (PausePoint.h).
enum class RegularFilePausePoint {
    /// What the name leads to is found (the object is the name as the
    /// opener was given it, a const char*), and is yet to be judged and
    /// opened for reading.
    Found,
};

} // namespace qel

QEL_PAUSE_HOOK_DECLARE(qel::RegularFilePausePoint);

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

/// Opens `path` (in the file system's encoding) for reading when it leads
/// to a regular file, without opening what it leads to otherwise; `flags`
/// (O_NOFOLLOW) are added to the finding open's. The descriptor when it is
/// a regular file, else -1 with `error` (when given) set: "it is a FIFO",
/// "a device", "a socket", "a folder", "a link" (with O_NOFOLLOW), "it was
/// replaced while it was opened", or the system's text of the failed open.
/// The caller closes the descriptor.
int openRegularFile(const char* path, QString* error = nullptr, int flags = 0);
int openRegularFile(const QString& path, QString* error = nullptr, int flags = 0);
/// The same, with the refusal as UTF-8 text (for the engine's C++ callers).
int openRegularFile(const char* path, std::string* error, int flags = 0);
/// openRegularFile for `name` in the folder open at `folder` (as openat
/// takes them: AT_FDCWD, or a folder's descriptor, which stays open), found
/// and opened the same way, every step in that folder; with O_NOFOLLOW in
/// `flags` a link there is refused as a link. When the name leads nowhere,
/// errno says why as well as `error` does (ENOENT: nothing there).
int openRegularFileAt(int folder, const char* name, QString* error = nullptr, int flags = 0);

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
/// larger than `limit`, false with the reason when a read fails.
bool readOpenedFile(QFile& file, qint64 limit, QByteArray* bytes, QString* error);

/// openForReading and readOpenedFile in one: the whole regular file
/// at `path`, refused when larger than `limit`. A content name is read
/// through Qt, with the same bound.
bool readRegularFile(const QString& path, qint64 limit, QByteArray* bytes, QString* error, int flags = 0);

/// Whether readRegularFile would read `path`, without reading it: it opens
/// as a regular file (or a content file) of at most `limit` bytes. False
/// with `error` set when not.
bool canReadRegularFile(const QString& path, qint64 limit, QString* error);

/// Up to `count` bytes of the file open at `fd` from offset `at` into
/// `into`, without moving the descriptor's offset (pread; a read that a
/// signal interrupts goes on); fewer only at the file's end or where a read
/// fails.
int64_t readAt(int fd, int64_t at, void* into, int64_t count);

/// A read-only, buffered C++ stream buffer over a descriptor openRegularFile
/// gave: it reads at its own position (pread), so several (clones on other
/// threads) share one descriptor, and it keeps what it holds across a seek
/// that stays within it. Its end is the file's size when asked (a file that
/// grows reads on). A failed read ends the stream there.
///
/// One thread per buffer.
class DescriptorStreamBuffer : public std::streambuf
{
public:
    explicit DescriptorStreamBuffer(std::shared_ptr<const Descriptor> file, size_t bufferBytes = 8 * 1024);

    const std::shared_ptr<const Descriptor>& descriptor() const { return m_file; }

protected:
    int_type underflow() override;
    std::streamsize xsgetn(char* out, std::streamsize count) override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir from, std::ios_base::openmode) override;
    pos_type seekpos(pos_type target, std::ios_base::openmode) override;

private:
    int64_t position() const { return m_start + (gptr() - eback()); }
    /// Holds nothing, standing at `at`.
    void standAt(int64_t at);

    std::shared_ptr<const Descriptor> m_file;
    std::vector<char> m_buffer;
    /// The file offset of the buffer's first byte.
    int64_t m_start = 0;
};

} // namespace qel
