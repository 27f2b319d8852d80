/*
 * Gives one file interface several back ends: descriptors and stdio streams, QFile and
 * std::ostream, with functions on top that open files, read them whole and find free names. A
 * stdio file holds either a descriptor for writing or a stream for reading, and its methods choose
 * their path by which of the two is set. k7OpenFile goes through the opener last stored by
 * k7SetFileOpener, or the stdio one when that is null. A file opened to replace another takes its
 * name only through close(), so a writer must call it and check the answer before destroying the
 * object.
 */
#include "K7Base/K7File.h"

#include "qelBase/BoundedFile.h"
#include "qelBase/NewFile.h"

#include <QFile>
#include <QString>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ostream>

K7File::K7File(const std::string&, int) {}

K7File::~K7File() = default;

// Reads through seek() and read() until the length, the end or a failure, so it moves the file
// position. The count returned may be short, and is 0 when the seek fails.
int64_t K7File::readAt(int64_t offset, void* buffer, int64_t length)
{
    if (!seek(offset))
        return 0;
    int64_t done = 0;
    while (done < length) {
        // read() takes an int, so a long request goes in pieces of at most 1 << 30 bytes: 3 GiB
        // needs three calls if none comes back short.
        const int got = read(static_cast<char*>(buffer) + done, int(std::min<int64_t>(length - done, 1 << 30)));
        if (got <= 0)
            break;
        done += got;
    }
    return done;
}

// ---------------------------------------------------------------- stdio

K7File_stdio::K7File_stdio(const char* path, bool forWriting)
    : K7File_stdio(path, forWriting ? Mode::Replace : Mode::Read)
{
}

// Sets at most one of m_fd (writing) and m_file (reading); a null path or a failed open sets
// neither.
K7File_stdio::K7File_stdio(const char* path, Mode mode)
{
    if (!path)
        return;
    switch (mode) {
    case Mode::Replace: {
        // Beside the name until it is whole: a link under the name is
        // replaced at close, never written through.
        auto replacing = std::make_unique<qel::ReplacingFile>(QByteArray(path));
        if (replacing->open()) {
            // The descriptor stays with the replacing file; close() and abandon() only forget m_fd
            // in this mode and must not close it themselves.
            m_fd = replacing->handle();
            m_replacing = std::move(replacing);
        }
        return;
    }
    case Mode::Grow:
        m_fd = qel::createInPlace(path);
        return;
    case Mode::Read:
        break;
    }
    // The files the engine reads are named by songs and patches, so by
    // anyone: opened without waiting on a FIFO or a device, and only a
    // regular file is read.
    const int fd = qel::openRegularFile(path);
    // fdopen takes the descriptor over only when it succeeds; after a failure it would leak if it
    // were not closed here.
    if (fd >= 0 && !(m_file = ::fdopen(fd, "rb")))
        ::close(fd);
    if (!m_file)
        return;
    // Only a regular file opened: its length from its status.
    struct stat status;
    // The length is taken once: read() and readAt() stop at it, so bytes appended to the file
    // later are not seen.
    if (::fstat(fileno(m_file), &status) == 0)
        m_length = int64_t(status.st_size);
}

K7File_stdio::~K7File_stdio()
{
    // What was not closed is not kept.
    if (m_replacing)
        abandon();
    else
        close();
}

// Tells whether the content arrived: by the commit for a replacement, by ::close for a file grown
// in place, by the error flag and fclose for a stream. With nothing open it returns true, so a
// second call does no harm.
bool K7File_stdio::close()
{
    if (m_replacing) {
        m_fd = -1;
        const bool committed = m_replacing->commit();
        m_replacing.reset();
        return committed;
    }
    if (m_fd >= 0) {
        // Linux releases the descriptor even when close is interrupted. Trying again could close a
        // descriptor another thread has just been given.
        const bool closed = ::close(m_fd) == 0 || errno == EINTR;
        m_fd = -1;
        return closed;
    }
    if (!m_file)
        return true;
    // The error flag has to be asked for first, since fclose destroys the stream.
    const bool read = !std::ferror(m_file);
    const bool closed = std::fclose(m_file) == 0;
    m_file = nullptr;
    return read && closed;
}

// Only a replacement can be discarded. A file grown in place keeps the bytes already written and
// is merely closed.
void K7File_stdio::abandon()
{
    if (!m_replacing) {
        close();
        return;
    }
    m_fd = -1;
    m_replacing->abandon();
    m_replacing.reset();
}

bool K7File_stdio::seek(int64_t offset)
{
    m_position = offset;
    if (offset < 0)
        return false;
    if (m_fd >= 0)
        return ::lseek(m_fd, off_t(offset), SEEK_SET) == off_t(offset);
    return m_file && fseeko(m_file, offset, SEEK_SET) == 0;
}

int K7File_stdio::read(void* buffer, int length)
{
    if (!m_file || !buffer || length <= 0)
        return 0;
    const int64_t left = m_length - m_position;
    if (left <= 0)
        return 0;
    // With m_length 100 and the position at 90, a request for 64 bytes becomes 10. The cast cannot
    // overflow, because left is smaller than an int here.
    if (length > left)
        length = int(left);
    const size_t n = std::fread(buffer, 1, size_t(length), m_file);
    m_position += int64_t(n);
    return int(n);
}

// pread leaves the descriptor's offset alone, so the stream's buffered
// position stays true.
int64_t K7File_stdio::readAt(int64_t offset, void* buffer, int64_t length)
{
    if (!m_file || !buffer || offset < 0 || length <= 0 || offset >= m_length)
        return 0;
    return qel::readAt(fileno(m_file), offset, buffer, std::min(length, m_length - offset));
}

bool K7File_stdio::write(const void* data, int length)
{
    if (m_fd < 0 || length < 0 || (!data && length > 0))
        return false;
    // Straight to the system, the rest of a short write again: a full disk
    // answers the write that meets it, with errno saying so.
    const char* bytes = static_cast<const char*>(data);
    int64_t left = length;
    while (left > 0) {
        const ssize_t n = ::write(m_fd, bytes, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too, or a write that makes no progress would loop forever.
        if (n <= 0)
            return false;
        bytes += n;
        left -= n;
        m_position += int64_t(n);
    }
    return true;
}

bool K7File_stdio::flush()
{
    // Writes are unbuffered: nothing waits to be pushed.
    if (m_fd >= 0)
        return true;
    return m_file && std::fflush(m_file) == 0 && !std::ferror(m_file);
}

// ---------------------------------------------------------------- Qt

K7File_QT::K7File_QT(const char* path) : m_file(new QFile(QString::fromUtf8(path ? path : "")))
{
    // The QFile exists even for a null path, so the other methods can ask isOpen() without testing
    // m_file first.
    if (!path)
        return;
    // Only the content's own names go to Qt's file engines; any other name
    // is opened as the stdio file is, a regular file only.
    if (qel::openForReading(*m_file, QIODevice::ReadOnly, nullptr))
        m_length = m_file->size();
}

K7File_QT::~K7File_QT() { delete m_file; }

bool K7File_QT::isOpen() const { return m_file->isOpen(); }

int64_t K7File_QT::position() const { return m_file->isOpen() ? m_file->pos() : 0; }

bool K7File_QT::seek(int64_t offset) { return m_file->isOpen() && offset >= 0 && m_file->seek(offset); }

int K7File_QT::read(void* buffer, int length)
{
    if (!m_file->isOpen() || !buffer || length <= 0)
        return 0;
    const qint64 n = m_file->read(static_cast<char*>(buffer), length);
    return n > 0 ? int(n) : 0;
}

// ---------------------------------------------------------------- ostream

K7File_ostream::K7File_ostream(std::ostream* stream) : m_stream(stream) {}

K7File_ostream::K7File_ostream(std::ostream* stream, const std::string& name, int mode)
    : K7File(name, mode), m_stream(stream)
{
}

K7File_ostream::~K7File_ostream() = default;

int64_t K7File_ostream::position() const { return m_stream ? int64_t(m_stream->tellp()) : -1; }

bool K7File_ostream::seek(int64_t offset)
{
    if (!m_stream || offset < 0)
        return false;
    m_stream->seekp(std::streamoff(offset));
    // tellp() gives -1 on a failed stream, which cannot equal an offset already known to be 0 or
    // more.
    return int64_t(m_stream->tellp()) == offset;
}

bool K7File_ostream::write(const void* data, int length)
{
    if (!m_stream || length < 0 || (!data && length > 0))
        return false;
    // fail(), not only bad(): a stream that failed earlier writes nothing at
    // all and sets no further bit.
    m_stream->write(static_cast<const char*>(data), length);
    return !m_stream->fail();
}

bool K7File_ostream::flush()
{
    if (!m_stream)
        return false;
    m_stream->flush();
    return !m_stream->fail();
}

// ---------------------------------------------------------------- openers

namespace {
// Shared by the whole process; null selects k7OpenStdioFile. A change affects later k7OpenFile
// calls, not files already open.
std::atomic<K7FileOpener> g_opener{nullptr};
}

// The caller owns the returned object and deletes it; null means the file did not open.
K7File* k7OpenStdioFile(const char* path, bool forWriting)
{
    auto* file = new K7File_stdio(path, forWriting);
    if (!file->isOpen()) {
        delete file;
        return nullptr;
    }
    return file;
}

K7File* k7OpenGrowingFile(const char* path)
{
    auto* file = new K7File_stdio(path, K7File_stdio::Mode::Grow);
    if (!file->isOpen()) {
        delete file;
        return nullptr;
    }
    return file;
}

// Differs from the stdio openers: the object is returned even when the file did not open, so the
// caller must ask isOpen(). The write flag is ignored and the file is opened for reading.
K7File* k7OpenQtFile(const char* path, bool) { return new K7File_QT(path); }

K7File* k7OpenFile(const char* path, bool forWriting)
{
    const K7FileOpener opener = g_opener.load(std::memory_order_acquire);
    return (opener ? opener : k7OpenStdioFile)(path, forWriting);
}

void k7SetFileOpener(K7FileOpener opener) { g_opener.store(opener, std::memory_order_release); }

// ---------------------------------------------------------------- helpers

char* k7ReadAll(K7File* file, int* size, int offset)
{
    // *size is both request and answer: above zero it asks for exactly that many bytes, otherwise
    // for the rest of the file. A negative offset means the current position.
    if (!file || !size)
        return nullptr;
    int64_t start = offset;
    if (offset < 0) {
        start = file->position();
    } else if (offset != file->position() && !file->seek(offset)) {
        *size = 0;
        return nullptr;
    }
    if (*size <= 0) {
        const int64_t rest = file->length() - start;
        *size = rest > INT_MAX ? INT_MAX : int(rest);
    }
    if (*size <= 0) {
        *size = 0;
        return nullptr;
    }
    // The caller frees the result with delete[]. A short read gives null and size 0, not a partial
    // block.
    char* bytes = new char[size_t(*size)];
    if (file->read(bytes, *size) != *size) {
        delete[] bytes;
        *size = 0;
        return nullptr;
    }
    return bytes;
}

// Leaves a free name as it is, otherwise tries numbers before the suffix: a taken "take.wav"
// becomes "take.1.wav", then "take.2.wav". When all 999 are taken it returns false with the last
// candidate left in path.
bool k7UniqueFileName(std::string& path)
{
    if (!qel::nameTaken(path))
        return true;
    const size_t slash = path.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = path.rfind('.');
    // A dot counts as a suffix only after the first character of the name, so "/a.b/take" and
    // "/a/.take" get the number at their end.
    const size_t insertion = (dot != std::string::npos && dot > nameStart) ? dot : path.size();
    const std::string base = path.substr(0, insertion);
    const std::string suffix = path.substr(insertion);
    for (int j = 1; j <= 999; ++j) {
        path = base + "." + std::to_string(j) + suffix;
        if (!qel::nameTaken(path))
            return true;
    }
    return false;
}

bool k7UniqueFileName(char* path)
{
    if (!path)
        return false;
    std::string name(path);
    const bool found = k7UniqueFileName(name);
    // The caller's buffer needs room for four characters more than the name it holds, since ".999"
    // is the longest insertion.
    std::memcpy(path, name.c_str(), name.size() + 1);
    return found;
}
